#!/usr/bin/env bash
# Sets up everything and runs the whole test suite twice: a normal build, and one with
# AddressSanitizer and UndefinedBehaviorSanitizer that halts on the first error.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

"$here/scripts/build.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure --timeout 300)
# The Debian package of the normal build: its contents, and as root a clean install and removal.
"$here/scripts/package-check.sh" "$here/build"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$here/scripts/build.sh" "$here/build-asan" -DROUTER_SANITIZE=ON -DROUTER_BENCH=OFF
(cd "$here/build-asan" && ctest --output-on-failure --timeout 300)
