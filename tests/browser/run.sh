#!/usr/bin/env bash
# Runs the page test in headless Chromium after installing its node modules into the build tree.
# Exit 77 (skipped) where Node.js, npm or Chromium is missing.
# Usage: tests/browser/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: run.sh BUILD_DIR}"
chromium="${CHROMIUM:-/usr/bin/chromium}"
for tool in node npm; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -x "$chromium" ] || { echo "skipped: no chromium at $chromium"; exit 77; }
modules="$build/tests/browser"
"$here/setup.sh" "$modules"
exec node "$here/page_test.mjs" "$build" "$modules"
