#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs them one after the other, each to RUNS executions or SECONDS seconds, whichever comes first.
# What a target finds beyond its seeds goes to BUILD/found/<name>; a crash leaves its input in BUILD.
# Usage: scripts/fuzz.sh [RUNS] [SECONDS] [target...]   (default: 10000000 runs, 3600 s, every target)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-fuzz"
runs="${1:-10000000}"
seconds="${2:-3600}"
shift 2 || shift $# || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(variable_table_fuzz codec_fuzz route_fuzz ini_fuzz jsons_fuzz msgpack_fuzz jsons_xz_fuzz msgpack_xz_fuzz)
fi
# Only fuzzing needs clang and its libFuzzer runtime, so they are installed here, not for every build.
"$here/scripts/install-deps.sh"
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "$p"
done
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DROUTER_SANITIZE=ON -DROUTER_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
# A smaller quarantine than the default 256 MiB: inputs are small, and recycling a large one costs
# each run page faults.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$build"
for t in "${targets[@]}"; do
  mkdir -p "found/$t"
  "bin/$t" -runs="$runs" -max_total_time="$seconds" -print_final_stats=1 \
    "found/$t" "$here/tests/fuzz/corpus/$t" 2>&1 | tail -n 12
done
