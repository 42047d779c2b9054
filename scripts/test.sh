#!/usr/bin/env bash
# Sets up everything and runs the whole test suite twice: a normal build, and one with
# AddressSanitizer and UndefinedBehaviorSanitizer that halts on the first error; then the threaded
# tests under ThreadSanitizer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

"$here/scripts/build.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure --timeout 300)
# The Debian package of the normal build: its contents, and as root a clean install and removal.
"$here/scripts/package-check.sh" "$here/build"
# A minute of the router against a faulty board with streams open and commands flowing.
"$here/scripts/soak.sh" 60 "$here/build"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$here/scripts/build.sh" "$here/build-asan" -DROUTER_SANITIZE=ON -DROUTER_BENCH=OFF
(cd "$here/build-asan" && ctest --output-on-failure --timeout 300)

# ThreadSanitizer over the tests where the loop, the publisher, the streams and the quit watcher run
# together (the router program's tests run the program itself under it too).
tsan="$here/build-tsan"
tsan_tests=(messages_test quitfile_test router_loop_test web_service_test router_program_test)
cmake -S "$here" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROUTER_TSAN=ON -DROUTER_BENCH=OFF
cmake --build "$tsan" -j "$(nproc)" --target "${tsan_tests[@]}"
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp
# The flood test counts records per second of silence exactly; under the sanitizer's slowdown a
# silence spans two of the guard's windows, so that count is left to the other builds.
tsan_skip="LiveTest.FloodsOfRecordsAreHeldBackWhileEveryErrorStaysCounted"
for t in "${tsan_tests[@]}"; do
    # The same environment as CTest gives every test binary (tests/CMakeLists.txt).
    env LD_LIBRARY_PATH="$tsan/lib" VAZUD_SHM="/vazud_tsan_$t" KEL500_ROOT="$tsan/testroot/$t/" ROUTER_WEB_PORT=0 \
        "$tsan/bin/$t" --gtest_brief=1 --gtest_filter="-$tsan_skip"
done
