#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every source file of the project names its licence in an SPDX line near its
# top, so that a file copied out of the tree still says under what terms.
# usage: spdx_test.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: spdx_test.sh SOURCE_ROOT}
cd "$root"

tag='SPDX-License-Identifier: GPL-2.0-or-later'

if [ -d .git ] && command -v git >/dev/null; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -path './build-*' -prune -o -type f -print | sed 's|^\./||')
fi

is_source() {
  local f=$1
  case "$f" in
    */corpus/*|*/fixtures/*|build/*|build-*/*) return 1 ;;
    *.cpp|*.h|*.c|*.py|*.sh|*.cmake|*.yml|*.yaml|*.8|*/CMakeLists.txt|CMakeLists.txt|Makefile) return 0 ;;
  esac
  # Scripts without an ending: their first line is a shebang.
  [ -f "$f" ] && head -c 2 "$f" | grep -q '^#!'
}

missing=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  is_source "$f" || continue
  if ! head -n 3 "$f" | grep -qF "$tag"; then
    echo "no SPDX line in the first lines of $f"
    missing=$((missing + 1))
  fi
done
if [ "$missing" -ne 0 ]; then
  echo "$missing source files without '$tag'"
  exit 1
fi
echo "every source file names its licence"
