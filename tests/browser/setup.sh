#!/usr/bin/env bash
# Installs the page test's node modules (playwright-core, pinned by package-lock.json) into a
# folder of the build tree; does nothing when that folder already holds this very lock file.
# Usage: tests/browser/setup.sh DEST_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dest="${1:?usage: setup.sh DEST_DIR}"
mkdir -p "$dest"
if cmp -s "$here/package-lock.json" "$dest/package-lock.json" && [ -d "$dest/node_modules/playwright-core" ]; then
    exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
# Playwright's own browser download is never wanted: the test drives Debian's chromium.
(cd "$dest" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
