#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The manual pages format without a single warning, both as groff checks
# them and as man(1) renders them for a UTF-8 terminal (the way lintian runs
# it), and each carries a whatis line that names its program.
#   man_pages_test.sh MAN_DIR
set -uo pipefail

man_dir=${1:?usage: man_pages_test.sh MAN_DIR}
status=0

fail() {
  echo "FAIL: $*" >&2
  status=1
}

for tool in groff man lexgrog; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

for program in vardo-cli vardo-curses; do
  page="$man_dir/$program.8"
  [[ -s $page ]] || { fail "$page is missing or empty"; continue; }

  # groff's default device and the terminal devices: a glyph the device
  # lacks, a bad request or a broken macro call shows up as a warning.
  for device in "" -Tutf8 -Tascii; do
    out=$(groff -ww -z -man $device "$page" 2>&1)
    [[ -z $out ]] || fail "groff -ww -z -man $device $page:"$'\n'"$out"
  done

  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $out ]] || fail "man --warnings -l $page:"$'\n'"$out"

  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS DIAGNOSTICS "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$section" <<<"$rendered" || fail "$page renders without a $section section"
  done

  # mandb indexes a page by its NAME line; a page it cannot parse is
  # missing from whatis and apropos.
  whatis=$(lexgrog "$page" 2>&1)
  [[ $whatis == *": \"$program - "* ]] || fail "lexgrog finds no whatis line for $program in $page: $whatis"
done

exit $status
