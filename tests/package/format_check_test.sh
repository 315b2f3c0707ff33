#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/check-format, as .ci/run runs it on the last commit: a commit whose
# changed lines break .clang-format fails it, one whose lines follow it
# passes, lines the commit did not touch are not its business, and a clone
# with one commit (no HEAD~1) has nothing to compare. Each case is a scratch
# repository with the tree's .clang-format and script.
# usage: format_check_test.sh SOURCE_ROOT
set -uo pipefail
root=${1:?usage: format_check_test.sh SOURCE_ROOT}
command -v git-clang-format >/dev/null || { echo "FAIL: git-clang-format is missing (scripts/setup installs clang-format)"; exit 1; }

work=$(mktemp -d /tmp/vardo-format-check-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

# A repository whose first commit holds a formatted file and, apart, an
# unformatted line that no later commit touches.
new_repo() {
  local repo=$work/$1
  mkdir -p "$repo/scripts" && cd "$repo" || exit 1
  git init -q . && git config user.email t@example.invalid && git config user.name t
  cp "$root/.clang-format" . && cp "$root/scripts/check-format" scripts/
  printf 'int kept()\n{\n    return 1;\n}\nint  untouched( int a ){return a;}\n' >a.cpp
  git add -A && git commit -qm first
}

# case: the second commit's lines | the status check-format must give
check() {
  local name=$1 added=$2 want=$3 got
  new_repo "$name"
  if [[ -n $added ]]; then
    printf '%b' "$added" >>a.cpp
    git commit -qam second
  fi
  scripts/check-format >"$work/$name.out" 2>&1
  got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL: $name: status $got, not $want"; cat "$work/$name.out"; status=1
  fi
}

check "a formatted function"        'int added(int b)\n{\n    b += 1;\n    return b;\n}\n' 0
check "a function on one bad line"  'int  added( int b ){ return b+1; }\n'          1
check "a pointer on the wrong side" 'int added(char* b)\n{\n    b += 1;\n    return *b;\n}\n' 1
check "one commit, no HEAD~1"       ''                                               0

grep -q 'int  added( int b )' "$work/a function on one bad line.out" ||
  { echo "FAIL: the refusal does not show the line it would change"; status=1; }
[[ $status == 0 ]] && echo "check-format: 4 cases as expected"
exit $status
