#!/usr/bin/env bash
# Web service figures on loopback (a benchmark, not a test): the router runs against a simulated
# board that records the router's send period, and wrk loads the service.
#   1. /router replies per second at 1, 10 and 100 connections beside a static file of the same
#      size, with the send period (median, p99) during each load and unloaded;
#   2. 100 event streams on /stream/router, then 10 of them not reading: send period, resident
#      memory, and the time from the quit command to the program's end with all of them open.
# Needs a build with the benchmarks (build/bin/send_period_probe) and wrk, curl, python3.
#   BUILD=build WEB_PORT=17776 BOARD_PORT=12001 DURATION=5 bash bench/web_bench.sh
set -euo pipefail
image_name=vazud_webbench default_web_port=17776 default_board_port=12001 default_duration=5
same_size_name=bench_same_size.txt
extra_cleanup() { rm -f "$bin/static/$same_size_name"; }
source "$(dirname "$0")/web_bench_setup.sh"
same_size="$bin/static/$same_size_name"
rss() { awk '/VmRSS/ {print $2 / 1024 " MB"}' "/proc/$router/status"; }
rate() { load wrk -t"$(($1 < 2 ? 1 : 2))" -c"$1" -d"${duration}s" "$2" | awk '/Requests\/sec/ {print $2}'; }

size="$(curl -s "$url/router" | wc -c)"
mkdir -p "$bin/static"
head -c "$size" /dev/zero | tr '\0' 'x' >"$same_size"
echo "/router reply: $size bytes; static file of the same size: /static/bench_same_size.txt"
sleep 2
report "(warm-up)"
sleep "$duration"
report "unloaded"
for c in 1 10 100; do
    r="$(rate "$c" "$url/router")"
    report "during /router at $c connections"
    s="$(rate "$c" "$url/static/bench_same_size.txt")"
    report "during static at $c connections"
    echo "connections $c: /router $r replies/s, static file $s replies/s"
done
echo "router RSS after the wrk runs: $(rss)"

# 100 streams; after 8 s, 10 of them stop reading (their sockets stay open).
load python3 - "$web_port" >"$work/streams.txt" 2>&1 <<'PY' &
import select, socket, sys, time
port = int(sys.argv[1])
socks = []
for i in range(100):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /stream/router HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
got = [0] * 100
t0 = time.time()
while True:
    reading = socks if time.time() - t0 < 8 else socks[10:]
    r, _, _ = select.select(reading, [], [], 0.5)
    for s in r:
        d = s.recv(1 << 16)
        got[socks.index(s)] += len(d)
    if time.time() - t0 > 120:
        break
PY
streams=$!
pids+=("$streams")
sleep 1
report "(streams starting)"
sleep 6
report "100 streams reading"
# (counted on the socket table: the log's "added stream" records are held back by the flood guard)
echo "100 streams reading: RSS $(rss), streams open $(ss -Htn state established "sport = :$web_port" | wc -l)"
sleep 20
report "90 reading, 10 not reading"
echo "90 reading, 10 not reading (20 s): RSS $(rss)"
t0="$(date +%s.%N)"
curl -s "$url/router/action/quit" >/dev/null
wait "$router" || true
t1="$(date +%s.%N)"
echo "shutdown with 100 streams open: $(echo "$t1 - $t0" | bc) s from the quit command to the program's end"
grep -E "removed stream \(currently: 0\)|web exit|INFO: exit" "$work/kel500/log/router.log" | tail -3
echo "--- send period (from the board's side) ---"
cat "$work/probe.txt"
