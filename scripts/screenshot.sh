#!/usr/bin/env bash
# Takes a picture of the operator's page for a person to look at. Builds what is missing, runs the
# router against the board simulator on loopback with a few outputs set and two signals forced, and
# photographs the page in headless Chromium. With ROUTER_URL set it photographs that page instead.
# Usage: scripts/screenshot.sh OUT.png
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: scripts/screenshot.sh OUT.png}"
build="${BUILD_DIR:-$here/build}"
"$here/scripts/build.sh" "$build" >/dev/null
"$here/tests/browser/setup.sh" "$build/tests/browser"
exec node "$here/tests/browser/screenshot.mjs" "$build" "$build/tests/browser" "$(realpath -m "$out")" ${ROUTER_URL:+"$ROUTER_URL"}
