#!/usr/bin/env bash
# Runs the router against the board simulator on loopback for DURATION_SECONDS with event streams
# open, outputs forced and released through the web routes, and link faults on the wire; samples the
# router's resident memory and open file descriptors, and checks at the end that
#   - memory and descriptors stayed flat,
#   - the router counted exactly the input errors the simulator caused,
#   - the log stayed within the flood guard's bound,
#   - the router ended in order.
# Builds nothing: it takes a build folder (default: build next to this script's folder).
#   usage: scripts/soak.sh DURATION_SECONDS [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
duration="${1:?usage: soak.sh DURATION_SECONDS [BUILD_DIR]}"
build="$(cd "${2:-$here/build}" && pwd)"
bin="$build/bin"
[ "$duration" -ge 10 ] || { echo "soak: at least 10 seconds" >&2; exit 2; }

dir="$(mktemp -d /tmp/router-soak.XXXXXX)"
mkdir -p "$dir/work"
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VAZUD_SHM="/vazud_soak_$$"
export KEL500_ROOT="$dir/kel500/"
# A web port nobody listens on (the service logs the port it was given, not the one it got).
web_port="${SOAK_WEB_PORT:-}"
while [ -z "$web_port" ]; do
    web_port=$((20000 + RANDOM % 30000))
    ss -Htln "sport = :$web_port" | grep -q . && web_port=
done
export ROUTER_WEB_PORT="$web_port"
log="$dir/kel500/log/router.log"

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    "$bin/vazud-ctl" remove >/dev/null 2>&1 || true
    if [ "${keep:-0}" = 0 ]; then rm -rf "$dir"; else echo "soak: files kept in $dir"; fi
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS COMMAND...: polls the command until it succeeds
    local until=$((SECONDS + $1)); shift
    until "$@"; do
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 0.1
    done
}

# The board, with every fault the wire can show except those that end the link (they reset the
# router's counts); a foreign host copies every answer.
"$bin/boardsim" --device nif --listen 127.0.0.1:0 --lose-percent 3 --corrupt-every 7 --duplicate-every 11 \
    --reorder-every 13 --split-every 17 --skip-every 19 --bad-checksum-every 23 --join-every 29 \
    --copy-from 127.0.0.2 >"$dir/boardsim.out" 2>&1 &
sim=$!; pids+=("$sim")
wait_for 10 grep -q "listening on" "$dir/boardsim.out" || { cat "$dir/boardsim.out"; exit 1; }
board_port="$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$dir/boardsim.out" | head -1)"

(cd "$dir/work" && exec "$bin/router" --device nif --address "127.0.0.1:$board_port" --persistent \
    >"$dir/router.out" 2>&1) &
router=$!; pids+=("$router")
wait_for 10 grep -q "listening on port" "$log" 2>/dev/null || { cat "$dir/router.out"; exit 1; }
url="http://127.0.0.1:$web_port"
wait_for 10 grep -q "new connection" "$log" || { echo "soak: no link to the board" >&2; exit 1; }

for i in 1 2 3; do  # event-stream readers
    curl -sN "$url/stream/router" >"$dir/stream$i.out" 2>/dev/null &
    pids+=("$!")
done

commands=0
command_loop() {  # forces and releases outputs, one route call every 50 ms
    local n=0
    while :; do
        local o=$((n % 128))
        curl -s -o /dev/null "$url/router/override/IORSH_DO_$(printf %03d $o)/1" || true
        curl -s -o /dev/null "$url/router/override/IORSH_DO_$(printf %03d $o)" || true
        n=$((n + 1))
        echo "$n" >"$dir/commands"
        sleep 0.05
    done
}
command_loop &
cmd=$!; pids+=("$cmd")

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$router/status"; }
fds() { find "/proc/$router/fd" -mindepth 1 -maxdepth 1 | wc -l; }

start=$SECONDS
step=$((duration / 20)); [ "$step" -ge 1 ] || step=1
samples=()
echo "soak: ${duration}s, router pid $router, board port $board_port, web port $web_port"
printf "%8s %10s %6s %12s %10s\n" "seconds" "rss_kB" "fds" "log_bytes" "errors_in"
while [ $((SECONDS - start)) -lt "$duration" ]; do
    sleep "$step"
    kill -0 "$router" 2>/dev/null || { echo "soak: the router ended during the run" >&2; exit 1; }
    r="$(rss)"; f="$(fds)"; l="$(stat -c %s "$log")"
    e="$(curl -s "$url/api2/router/errors_in" | tr -d '\n' || true)"
    samples+=("$r $f")
    printf "%8d %10s %6s %12s %10s\n" $((SECONDS - start)) "$r" "$f" "$l" "$e"
done
elapsed=$((SECONDS - start))

# Traffic stops: the commands first, then the board (its last status line tells what it caused).
kill "$cmd"; wait "$cmd" 2>/dev/null || true
commands="$(cat "$dir/commands" 2>/dev/null || echo 0)"
kill -TERM "$sim"; wait "$sim" 2>/dev/null || true
caused="$(sed -n 's/.*, caused \([0-9]*\).*/\1/p' "$dir/boardsim.out" | tail -1)"
# The silent board times the link out; the router logs its counts just before it resets them.
wait_for 10 grep -q "ERROR: connection timed out" "$log" || { echo "soak: no timeout after the board stopped" >&2; exit 1; }
counted="$(sed -n 's/.*INFO: errors in: \([0-9]*\), errors out.*/\1/p' "$log" | head -1)"
timeouts="$(grep -c "ERROR: connection timed out" "$log" || true)"
streamed="$(cat "$dir"/stream*.out | grep -c '^data:' || true)"

curl -s -o /dev/null "$url/router/action/quit" || true
status=0
wait_for 15 bash -c "! kill -0 $router 2>/dev/null" || status=1
wait "$router" || status=$?
log_bytes="$(stat -c %s "$log")"
log_lines="$(wc -l <"$log")"

# Flat: the second half of the samples stays within a margin of the first half's highest.
half=$(( ${#samples[@]} / 2 ))
rss_first=0; rss_last=0; fds_first=0; fds_last=0
for i in "${!samples[@]}"; do
    read -r r f <<<"${samples[$i]}"
    if [ "$i" -lt "$half" ]; then
        [ "$r" -gt "$rss_first" ] && rss_first=$r; [ "$f" -gt "$fds_first" ] && fds_first=$f
    else
        [ "$r" -gt "$rss_last" ] && rss_last=$r; [ "$f" -gt "$fds_last" ] && fds_last=$f
    fi
done
# The guard lets 10 records of a form through a second and one summary; the soak's forms: the two
# decoding warnings, the command's debug record, and a few of the run's start and end.
log_bound=$(( (elapsed + 15) * 11 * 4 + 200 ))

echo "figures:"
echo "  run ${elapsed}s, commands $commands, stream events $streamed"
echo "  rss kB: first half max $rss_first, second half max $rss_last"
echo "  fds: first half max $fds_first, second half max $fds_last"
echo "  errors_in: router counted $counted, board caused $caused; link timeouts $timeouts (1 expected: the end)"
echo "  log: $log_bytes bytes, $log_lines lines (bound $log_bound lines), $(( log_lines / (elapsed + 1) )) lines/s"
echo "  router exit status $status"

fail=0
check() { if ! eval "$2"; then echo "FAILED: $1" >&2; fail=1; fi; }
check "resident memory flat (within 10% + 2 MB)" "[ $rss_last -le $(( rss_first + rss_first / 10 + 2048 )) ]"
check "open file descriptors flat (within 4)" "[ $fds_last -le $(( fds_first + 4 )) ]"
check "errors counted are those the board caused" "[ '$counted' = '$caused' ]"
check "no link timeout during the run" "[ $timeouts -eq 1 ]"
check "log within the flood guard's bound" "[ $log_lines -le $log_bound ]"
check "streams delivered events" "[ $streamed -gt 0 ]"
check "the router ended with status 0" "[ $status -eq 0 ]"
[ "$fail" = 0 ] || keep=1
[ "$fail" = 0 ] && echo "soak: all checks passed"
exit "$fail"
