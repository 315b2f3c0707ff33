#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The patrol's systemd units pass systemd-analyze verify (their directives,
# the units they name, the command and the manual page they name), the
# timer is monthly, and the options the service passes are options
# vardo-cli takes. Exit status 77 (skipped) without systemd-analyze.
#   systemd_units_test.sh SOURCE_ROOT VARDO_CLI
set -uo pipefail

root=${1:?usage: systemd_units_test.sh SOURCE_ROOT VARDO_CLI}
cli=${2:?usage: systemd_units_test.sh SOURCE_ROOT VARDO_CLI}
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (Debian package systemd): the units are not verified"
  exit 77
fi
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The units as installed, but for the program's path: the built one.
mkdir -p "$work/units" "$work/man/man8"
for unit in vardo-patrol.service vardo-patrol.timer; do
  sed "s|/usr/bin/vardo-cli|$cli|" "$root/contrib/systemd/$unit" >"$work/units/$unit"
done
cp "$root/man/vardo-cli.8" "$work/man/man8/"
if ! out=$(MANPATH="$work/man" systemd-analyze verify "$work/units/vardo-patrol.service" \
  "$work/units/vardo-patrol.timer" 2>&1); then
  fail "systemd-analyze verify:"$'\n'"$out"
fi
[[ -z ${out:-} ]] || fail "systemd-analyze verify said:"$'\n'"$out"

grep -qx 'OnCalendar=monthly' "$root/contrib/systemd/vardo-patrol.timer" || fail "the timer is not monthly"
grep -qx 'Persistent=true' "$root/contrib/systemd/vardo-patrol.timer" ||
  fail "the timer does not catch up on a month the machine was off"

# The service's own options, as systemd splits them, with no disk: refused
# only for the missing DEVICE, never for an option.
options=$(sed -n 's/^Environment="VARDO_PATROL_OPTIONS=\(.*\)"$/\1/p' "$root/contrib/systemd/vardo-patrol.service")
[[ -n $options ]] || fail "the service sets no VARDO_PATROL_OPTIONS"
# shellcheck disable=SC2086 # split at blanks, as systemd splits $VAR
said=$("$cli" --patrol $options 2>&1)
[[ $said == *"--patrol needs at least one DEVICE"* ]] || fail "vardo-cli --patrol $options: $said"
exit $status
