#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze verify (no running systemd needed). The unit names
# the installed router, which a build machine lacks, so a copy that names the built one is checked.
# Any complaint fails the check: verify itself only warns about unknown keys and bad values.
# Usage: check-unit.sh UNIT ROUTER_PROGRAM
set -euo pipefail
unit="$1"
router="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed -E "s|^ExecStart=[^ ]+|ExecStart=$router|" "$unit" >"$work/router.service"
grep -q "^ExecStart=$router " "$work/router.service" || { echo "no ExecStart in $unit" >&2; exit 1; }
status=0
out="$(systemd-analyze verify --man=no "$work/router.service" 2>&1)" || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "systemd-analyze verify (status $status):" >&2
    echo "$out" >&2
    exit 1
fi
echo "router.service verified"
