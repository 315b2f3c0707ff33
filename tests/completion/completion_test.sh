#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# vardo-cli's bash completion, sourced into this bash and called as bash
# calls it: options from the program's --help, arguments by what the help
# says they are, device arguments to block devices only.
#   completion_test.sh COMPLETION_FILE VARDO_CLI
set -uo pipefail

completion=${1:?usage: completion_test.sh COMPLETION_FILE VARDO_CLI}
vardo_cli=${2:?usage: completion_test.sh COMPLETION_FILE VARDO_CLI}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d /tmp/vardo-completion-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: cannot source $completion" >&2; exit 1; }
[[ $(complete -p vardo-cli 2>/dev/null) == "complete -F _vardo_cli vardo-cli" ]] ||
  fail "no completion function registered for vardo-cli: $(complete -p vardo-cli 2>&1)"

# complete WORD...: the candidates for the last word, sorted, one per line.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vardo_cli vardo-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {  # expect WHAT EXPECTED ACTUAL
  [[ $2 == "$3" ]] || fail "$1: expected [${2//$'\n'/ }], got [${3//$'\n'/ }]"
}

# A stand-in program whose help has the forms the parser must read: short
# and long option, metavars of each kind, a description line that names an
# option in passing.
fake="$work/vardo-cli"
cat >"$fake" <<'FAKE'
#!/bin/sh
[ "$1" = --help ] || exit 1
cat <<'HELP'
Usage: vardo-cli [OPTION]... [DEVICE]...
  -h, --help             this help
      --list             list the disks
      --json             print JSON
      --read DEVICE...   read test
      --destroy DEVICE   allow the write test on DEVICE
      --range FIRST-LAST only these sectors
      --report DIR       write the report into DIR
      --smart-test short|long
                         the drive's own test first
      --depth N|auto     requests in flight
      --picture REPORT.json OUT.svg
                         draw the surface; also see --report
HELP
FAKE
chmod +x "$fake"

mkdir -p "$work/dev/sub" "$work/reports/a" "$work/reports/b"
: >"$work/dev/plain"
: >"$work/reports/file.json"
have_nodes=1
if ! mknod "$work/dev/blk" b 7 200 2>/dev/null || ! mknod "$work/dev/chr" c 1 3 2>/dev/null; then
  have_nodes=0
  echo "note: mknod refused (not root?): device filters are checked without nodes"
fi

expect "options by prefix" "--range"$'\n'"--read"$'\n'"--report" "$(complete_words "$fake" --r)"
expect "every option" "--depth --destroy --help --json --list --picture --range --read --report --smart-test" \
  "$(complete_words "$fake" -- | tr '\n' ' ' | sed 's/ $//')"
expect "a directory argument" "$work/reports/a"$'\n'"$work/reports/b" \
  "$(complete_words "$fake" --report "$work/reports/")"
expect "a file argument" "$work/reports/a"$'\n'"$work/reports/b"$'\n'"$work/reports/file.json" \
  "$(complete_words "$fake" --picture "$work/reports/")"
expect "an argument that is a range" "" "$(complete_words "$fake" --range 1)"
expect "an argument of fixed words" "long"$'\n'"short" "$(complete_words "$fake" --smart-test "")"
expect "a fixed word by prefix" "long" "$(complete_words "$fake" --smart-test l)"
expect "a placeholder is no word" "auto" "$(complete_words "$fake" --depth "")"
if ((have_nodes)); then
  # Block nodes and folders, never a character device or a plain file.
  expect "a device after --destroy" "$work/dev/blk"$'\n'"$work/dev/sub/" \
    "$(complete_words "$fake" --destroy "$work/dev/")"
  expect "a device as a plain word" "$work/dev/blk" "$(complete_words "$fake" --read "$work/dev/b")"
fi
expect "a device name that matches nothing" "" "$(complete_words "$fake" --read "$work/dev/nothing")"

# An empty device word: the block devices of /dev and /dev/disk/by-id, no
# other node, no folder.
machine_blocks=$(for f in /dev/* /dev/disk/by-id/*; do [[ -b $f ]] && echo "$f"; done | sort)
offered=$(complete_words "$fake" --read "")
expect "an empty device word" "$machine_blocks" "$offered"
grep -qx /dev/null <<<"$offered" && fail "/dev/null offered as a device"

# A program that never answers --help must not hang the shell.
cat >"$work/hangs" <<'HANGS'
#!/bin/sh
exec sleep 30
HANGS
chmod +x "$work/hangs"
start=$SECONDS
out=$(complete_words "$work/hangs" --)
((SECONDS - start < 10)) || fail "completion waited $((SECONDS - start)) s for a program that hangs"
expect "options of a program without --help" "" "$out"

# The real program: whatever its help lists is offered.
real_options=$(complete_words "$vardo_cli" --)
for option in --help --version --list --json --read --write-zeros --destroy; do
  grep -qx -- "$option" <<<"$real_options" || fail "vardo-cli's $option is not offered (offered: ${real_options//$'\n'/ })"
done
expect "vardo-cli --li" "--list" "$(complete_words "$vardo_cli" --li)"

((failures)) && { echo "completion_test: $failures check(s) failed" >&2; exit 1; }
echo "completion_test: all checks passed"
