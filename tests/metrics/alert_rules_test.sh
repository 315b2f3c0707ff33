#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The alert rule file passes promtool's checks and fires exactly as the
# cases in alert_rules_test.yml expect. Exit status 77 (skipped) without
# promtool.
set -euo pipefail
here=$(dirname "$0")
if ! command -v promtool >/dev/null; then
  echo "promtool is not installed (Debian package prometheus)"
  exit 77
fi
promtool check rules "$here/../../contrib/prometheus/vardo-alerts.yml"
promtool test rules "$here/alert_rules_test.yml"
promtool test rules "$here/long_run_alerts_test.yml"
promtool test rules "$here/fleet_alerts_test.yml"
promtool test rules "$here/temperature_alerts_test.yml"
promtool test rules "$here/patrol_alerts_test.yml"
