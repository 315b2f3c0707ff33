#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The role and its playbook: ansible-playbook's syntax check and
# ansible-lint (offline, its production profile) find nothing. Caches go to a
# temporary folder, not the home directory. Exit status 77 (skipped) without
# ansible-lint.
set -euo pipefail
contrib=$(cd "$(dirname "$0")/../../contrib/ansible" && pwd)
if ! command -v ansible-lint >/dev/null || ! command -v ansible-playbook >/dev/null; then
  echo "ansible-lint or ansible-playbook is not installed (Debian packages ansible-lint, ansible-core)"
  exit 77
fi
scratch=$(mktemp -d /tmp/vardo-ansible-lint-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME=$scratch/cache ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/tmp
export ANSIBLE_NOCOLOR=1 NO_COLOR=1 ANSIBLE_CONFIG=$scratch/ansible.cfg
: >"$ANSIBLE_CONFIG"
cd "$contrib"
ansible-playbook --syntax-check -i localhost, vardo.yml
ansible-lint --offline --profile production vardo.yml roles/vardo
