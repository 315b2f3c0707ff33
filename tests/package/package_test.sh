#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from a configured and built tree with CPack and
# checks it: the files it holds and their modes, its control fields, that its
# dependencies cover every shared library the programs load, its copyright
# file in Debian's machine-readable format, and that lintian finds no error
# in it and no remark at all on the licence or the copyright. As root it then
# installs the package with dpkg, finds the manual pages with man, loads the
# bash completion, runs the installed vardo-cli on empty input, removes the
# package and checks that nothing of it is left.
#
# The machine is left as it was found, also when a check fails: the package
# is purged on every exit once dpkg has been asked to install it, and the
# install steps are skipped when vardo or any of its files is already present.
# Another package_test of this machine (another build tree) is waited for
# through a lock of this test's own, at most PACKAGE_LOCK_WAIT_S seconds; a
# dpkg operation of someone else's (apt, an upgrade) through dpkg's own lock,
# which dpkg takes without waiting: each dpkg call is tried again while it
# says that lock is held, for at most DPKG_LOCK_WAIT_S seconds.
#
#   package_test.sh BUILD_DIR VERSION SOURCE_MAN_DIR
# Exit status 77 (skipped) when not root: the package is built and checked,
# but not installed.
set -uo pipefail

build_dir=${1:?usage: package_test.sh BUILD_DIR VERSION SOURCE_MAN_DIR}
version=${2:?usage: package_test.sh BUILD_DIR VERSION SOURCE_MAN_DIR}
source_man_dir=${3:?usage: package_test.sh BUILD_DIR VERSION SOURCE_MAN_DIR}

# The package's paths, as dpkg-deb -c lists them.
expected_paths=(
  ./usr/
  ./usr/bin/
  ./usr/bin/vardo-cli
  ./usr/bin/vardo-curses
  ./usr/lib/
  ./usr/lib/systemd/
  ./usr/lib/systemd/system/
  ./usr/lib/systemd/system/vardo-patrol.service
  ./usr/lib/systemd/system/vardo-patrol.timer
  ./usr/share/
  ./usr/share/bash-completion/
  ./usr/share/bash-completion/completions/
  ./usr/share/bash-completion/completions/vardo-cli
  ./usr/share/doc/
  ./usr/share/doc/vardo/
  ./usr/share/doc/vardo/changelog.gz
  ./usr/share/doc/vardo/copyright
  ./usr/share/man/
  ./usr/share/man/man8/
  ./usr/share/man/man8/vardo-cli.8.gz
  ./usr/share/man/man8/vardo-curses.8.gz
)
programs=(vardo-cli vardo-curses)
# Paths that belong to this package alone: none may exist before it is
# installed, and none may remain after it is removed.
own_paths=(
  /usr/bin/vardo-cli
  /usr/bin/vardo-curses
  /usr/lib/systemd/system/vardo-patrol.service
  /usr/lib/systemd/system/vardo-patrol.timer
  /usr/share/bash-completion/completions/vardo-cli
  /usr/share/doc/vardo
  /usr/share/man/man8/vardo-cli.8.gz
  /usr/share/man/man8/vardo-curses.8.gz
)

# Within the ctest TIMEOUT of 600 s, beside cpack and lintian.
PACKAGE_LOCK_WAIT_S=240
DPKG_LOCK_WAIT_S=120
# Only root can create it: /run is root's.
PACKAGE_LOCK=/run/vardo-package-test.lock

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, records a failure
  local what=$1
  shift
  if "$@"; then
    return 0
  fi
  echo "FAIL: $what" >&2
  failures=$((failures + 1))
  return 1
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
finish() {
  if ((failures)); then
    echo "package_test: $failures check(s) failed" >&2
    exit 1
  fi
  exit "${1:-0}"
}

for tool in cpack dpkg dpkg-deb dpkg-query dpkg-parsechangelog lintian file readelf ldd man gzip od flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done
[[ -f $build_dir/CPackConfig.cmake ]] || die "$build_dir has no CPackConfig.cmake: configure the tree first"

work=$(mktemp -d /tmp/vardo-package-test.XXXXXX) || die "cannot make a scratch directory"
dpkg_touched=0

# dpkg_waiting LOG ARGS...: dpkg ARGS with its output in LOG, tried again
# while dpkg refuses because another process holds its frontend or database
# lock ("... was locked by another process"), until DPKG_LOCK_WAIT_S have
# passed; dpkg's own status.
dpkg_waiting() {
  local log=$1 status
  shift
  local deadline=$((SECONDS + DPKG_LOCK_WAIT_S))
  while :; do
    dpkg "$@" >"$log" 2>&1
    status=$?
    if ((status == 0)) || ! grep -q 'was locked by another process' "$log"; then
      return "$status"
    fi
    if ((SECONDS >= deadline)); then
      echo "package_test: dpkg's lock was held by another process for ${DPKG_LOCK_WAIT_S} s" >>"$log"
      return "$status"
    fi
    sleep 1
  done
}

cleanup() {
  if ((dpkg_touched)); then
    # vardo was not installed before this test asked dpkg for it (checked
    # below), so purging restores the previous state.
    if ! dpkg_waiting "$work/purge.log" --purge vardo; then
      echo "cleanup: dpkg --purge vardo failed:" >&2
      cat "$work/purge.log" >&2
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

arch=$(dpkg --print-architecture)

# --- build --------------------------------------------------------------------

echo "package_test: cpack -G DEB --config $build_dir/CPackConfig.cmake"
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  die "cpack failed"
fi
deb="$work/out/vardo_${version}_${arch}.deb"
[[ -f $deb ]] || { cat "$work/cpack.log" >&2; die "cpack made no $(basename "$deb")"; }

# --- contents: dpkg-deb -c ------------------------------------------------------

dpkg-deb -c "$deb" >"$work/contents" || die "dpkg-deb -c cannot read the package"
awk '{ print $6 }' "$work/contents" | sort >"$work/paths"
printf '%s\n' "${expected_paths[@]}" | sort >"$work/expected-paths"
check "the package holds other paths than expected (< expected, > package):
$(diff "$work/expected-paths" "$work/paths")" cmp -s "$work/expected-paths" "$work/paths"

# Modes and owners: root owns everything, programs and directories are
# rwxr-xr-x, the other files rw-r--r--.
while read -r mode owner _ _ _ path _; do
  case $path in
    */) want=drwxr-xr-x ;;
    ./usr/bin/*) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  check "$path has mode $mode, not $want" test "$mode" = "$want"
  check "$path is owned by $owner, not root/root" test "$owner" = root/root
done <"$work/contents"

dpkg-deb -x "$deb" "$work/root" || die "dpkg-deb -x cannot unpack the package"

for program in "${programs[@]}"; do
  binary="$work/root/usr/bin/$program"
  [[ -f $binary ]] || continue  # reported by the path comparison
  description=$(file -b "$binary")
  check "$program is not an ELF executable: $description" grep -q '^ELF .* executable' <<<"$description"
  check "$program is not stripped: $description" grep -qw stripped <<<"${description//not stripped/}"
done

# Manual pages and changelog: gzip -9 without name and time stamp (gzip -n),
# so rebuilds are identical; the pages are the ones in the source tree.
gzip_header_ok() {  # flags byte 0 (no name), mtime 0, XFL 2 (slowest, best)
  local bytes
  bytes=$(od -An -tu1 -N10 "$1" | tr -s ' ' ' ')
  read -r id1 id2 method flags m1 m2 m3 m4 xfl _ <<<"$bytes"
  [[ $id1 == 31 && $id2 == 139 && $method == 8 && $flags == 0 &&
     $m1$m2$m3$m4 == 0000 && $xfl == 2 ]]
}
for program in "${programs[@]}"; do
  page="$work/root/usr/share/man/man8/$program.8.gz"
  [[ -f $page ]] || continue
  check "$program.8.gz is not made with gzip -9n" gzip_header_ok "$page"
  check "$program.8.gz differs from $source_man_dir/$program.8" \
    cmp -s <(gzip -dc "$page") "$source_man_dir/$program.8"
done
changelog="$work/root/usr/share/doc/vardo/changelog.gz"
if [[ -f $changelog ]]; then
  check "changelog.gz is not made with gzip -9n" gzip_header_ok "$changelog"
  gzip -dc "$changelog" >"$work/changelog"
  changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)
  check "the changelog's version is '$changelog_version', not $version" test "$changelog_version" = "$version"
fi
# The copyright file in Debian's machine-readable format (lintian checks
# little of it in a binary package): the format line, a Files: * paragraph
# with a copyright and the licence GPL-2+, and that licence's own paragraph
# with its text, which points to the system's copy of the GPL.
copyright="$work/root/usr/share/doc/vardo/copyright"
if [[ -f $copyright ]]; then
  check "the copyright file does not start with the machine-readable Format line" \
    test "$(head -n1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  # One paragraph per line, fields joined with '|'.
  paragraphs=$(awk 'BEGIN { RS = ""; FS = "\n" } { line = ""; for (i = 1; i <= NF; i++) line = line $i "|"; print line }' "$copyright")
  check "the copyright file has no 'Files: *' paragraph with a Copyright field and License: GPL-2+" \
    grep -Eq '^Files: \*\|(.*\|)?Copyright: [^|]*[0-9]{4}[^|]*\|(.*\|)?License: GPL-2\+\|' <<<"$paragraphs"
  check "the copyright file has no stand-alone License: GPL-2+ paragraph with the licence's text" \
    grep -Eq '^License: GPL-2\+\|(.*\|)? [^|]*either version 2 of the License, or\|.*/usr/share/common-licenses/GPL-2' <<<"$paragraphs"
fi

# --- control fields: dpkg-deb -I ------------------------------------------------

dpkg-deb -I "$deb" >"$work/info" || die "dpkg-deb -I cannot read the package"
cat "$work/info"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is '$(field Package)'" test "$(field Package)" = vardo
check "Version is '$(field Version)', not $version" test "$(field Version)" = "$version"
check "Architecture is '$(field Architecture)', not $arch" test "$(field Architecture)" = "$arch"
check "Section is '$(field Section)', not admin" test "$(field Section)" = admin
check "Priority is '$(field Priority)', not optional" test "$(field Priority)" = optional
check "Maintainer '$(field Maintainer)' is not a name and an address" \
  grep -Eq '^[^<>]+ <[^@<>]+@[^@<>.]+\.[^@<>]+>$' <<<"$(field Maintainer)"
check "Recommends is '$(field Recommends)', not smartmontools" test "$(field Recommends)" = smartmontools
# The patrol's units are installed, never enabled nor started: no
# maintainer script does either.
dpkg-deb -e "$deb" "$work/control" || die "dpkg-deb -e cannot read the package's control files"
for script in preinst postinst prerm postrm; do
  check "the package has a $script (the patrol's units must not be enabled by it)" test ! -e "$work/control/$script"
done
description=$(field Description)
check "the Description has no synopsis" grep -q '[a-z]' <<<"$(head -n1 <<<"$description")"
check "the Description has no extended text" test "$(wc -l <<<"$description")" -ge 4

# Every shared library the programs load must come with a package named in
# Depends: that is what dpkg-shlibdeps is for.
depends=$(field Depends)
check "Depends is empty" test -n "$depends"
depends_names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for program in "${programs[@]}"; do
  binary="$work/root/usr/bin/$program"
  [[ -f $binary ]] || continue
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  check "$program needs no shared library at all" test -n "$needed"
  for soname in $needed; do
    path=$(ldd "$binary" | awk -v so="$soname" '$1 == so && $3 ~ /^\// { print $3 }')
    if [[ -z $path ]]; then
      check "$program needs $soname, which ldd cannot find" false
      continue
    fi
    # Merged /usr: dpkg may know the library under either spelling.
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null ||
            dpkg -S "/usr$path" 2>/dev/null)
    owner=${owner%%:*}
    check "no installed package holds $path ($soname of $program)" test -n "$owner"
    [[ -n $owner ]] || continue
    check "Depends ($depends) lacks $owner, which holds $soname of $program" \
      grep -q " $owner " <<<"$depends_names"
  done
done

# --- lintian ----------------------------------------------------------------------

lintian --info --display-info --pedantic --fail-on error --tag-display-limit 0 "$deb" \
  >"$work/lintian.log" 2>"$work/lintian.err"
lintian_status=$?
echo "package_test: lintian $(grep -c '^E:' "$work/lintian.log") error(s)," \
     "$(grep -c '^W:' "$work/lintian.log") warning(s), $(grep -c '^I:' "$work/lintian.log") info(s)"
cat "$work/lintian.log"
# Status 2: error tags (counted above); 1: lintian itself failed, and then
# its silence proves nothing.
check "lintian reports errors" test "$(grep -c '^E:' "$work/lintian.log")" -eq 0 -a "$lintian_status" -ne 2
# Not even a pedantic remark about the licence or the copyright file.
check "lintian remarks on the licence or the copyright:
$(grep -Ei '^[EWIPX]: .*(copyright|licen[cs]e)' "$work/lintian.log")" \
  test -z "$(grep -Ei '^[EWIPX]: .*(copyright|licen[cs]e)' "$work/lintian.log")"
if ! check "lintian failed to run (status $lintian_status)" test "$lintian_status" -ne 1; then
  cat "$work/lintian.err" >&2
fi

# --- install, look up, remove (root only) -------------------------------------------

if (($(id -u) != 0)); then
  echo "SKIP: installing the package with dpkg needs root; the package itself was built and checked"
  finish 77
fi
# Held until the end: another package_test installs the same package.
exec 9>>"$PACKAGE_LOCK" || die "cannot open $PACKAGE_LOCK"
if ! flock -w "$PACKAGE_LOCK_WAIT_S" 9; then
  die "another package_test held $PACKAGE_LOCK for ${PACKAGE_LOCK_WAIT_S} s"
fi
previous=$(dpkg-query -W -f='${db:Status-Status}' vardo 2>/dev/null)
if [[ -n $previous && $previous != not-installed ]]; then
  echo "SKIP: a package vardo is already on this machine (status $previous); not touching it"
  finish 77
fi
for path in "${own_paths[@]}"; do
  if [[ -e $path ]]; then
    echo "SKIP: $path already exists outside the package; installing would replace it"
    finish 77
  fi
done
((failures)) && finish  # do not install a package that is known to be wrong

dpkg_touched=1
if ! dpkg_waiting "$work/install.log" -i "$deb"; then
  cat "$work/install.log" >&2
  die "dpkg -i failed"
fi
check "vardo is not 'install ok installed $version' after dpkg -i" \
  test "$(dpkg-query -W -f='${Status} ${Version}' vardo)" = "install ok installed $version"

# dpkg must have placed exactly the package's paths.
dpkg -L vardo | grep -v '^/\.$' | sort >"$work/listed"
sed 's|^\./|/|; s|/$||' "$work/paths" | sort >"$work/expected-listed"
check "dpkg -L vardo differs from the package's contents:
$(diff "$work/expected-listed" "$work/listed")" cmp -s "$work/expected-listed" "$work/listed"
while read -r path; do
  check "$path is missing after dpkg -i" test -e "$path"
done <"$work/listed"

for program in "${programs[@]}"; do
  found=$(env -u MANPATH man -w "$program" 2>&1)
  check "man -w $program finds '$found', not the installed page" \
    test "$found" = "/usr/share/man/man8/$program.8.gz"
  rendered=$(env -u MANPATH LC_ALL=C.UTF-8 MANWIDTH=80 man 8 "$program" 2>&1)
  check "man 8 $program does not show the page's NAME line" \
    grep -Eq "^ *$program +- " <<<"$rendered"
  check "ldd finds no library for the installed $program" \
    test -z "$(ldd "/usr/bin/$program" | grep 'not found')"
done

# bash-completion loads a command's completion from its file by the
# command's name: sourcing it must define the completion for vardo-cli.
check "sourcing the installed completion defines none for vardo-cli" \
  bash -c 'source /usr/share/bash-completion/completions/vardo-cli && complete -p vardo-cli | grep -q -- "-F _vardo_cli vardo-cli"'

# Empty input ends vardo-cli at its first prompt (status 1), or after "No
# devices found" (status 0): no disk is opened.
cli_out=$(/usr/bin/vardo-cli </dev/null 2>"$work/cli.err")
cli_status=$?
check "the installed vardo-cli printed no banner naming it: $cli_out" grep -q 'vardo-cli' <<<"$(head -n1 <<<"$cli_out")"
check "the installed vardo-cli ended with status $cli_status on empty input" test "$cli_status" -le 1

if ! dpkg_waiting "$work/remove.log" -r vardo; then
  cat "$work/remove.log" >&2
  die "dpkg -r vardo failed"
fi
status=$(dpkg-query -W -f='${db:Status-Status}' vardo 2>/dev/null)
check "vardo is '$status' after dpkg -r, not removed" test -z "$status" -o "$status" = not-installed
while read -r path; do
  # Shared directories (/usr, /usr/share/man, ...) stay; the package's own go.
  if [[ ! -d $path ]] || [[ $path == /usr/share/doc/vardo ]]; then
    check "$path remains after dpkg -r" test ! -e "$path"
  fi
done <"$work/listed"

if dpkg_waiting "$work/purge.log" --purge vardo; then
  dpkg_touched=0
else
  cat "$work/purge.log" >&2
  check "dpkg --purge vardo failed" false
fi
check "dpkg still knows vardo after purging it" \
  test -z "$(dpkg-query -W -f='${db:Status-Status}' vardo 2>/dev/null | grep -v '^not-installed$')"

finish
