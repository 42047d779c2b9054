#!/usr/bin/env bash
# The web service under abuse, with the real router against a simulated board on loopback (a
# benchmark, not a test): the router's send period (from the board's side) unloaded and while
#   1,000 connections are held open (256 held, the rest refused), 100 of them dribbling a request a
#   byte at a time, 50 event streams that stop reading, and a stream of malformed, oversized and
#   path-traversing requests keeps coming;
# with resident memory, threads and open files of the router during it, and the time from the
# quit command to the program's end with all of it open.
# Needs a build with the benchmarks (build/bin/send_period_probe) and curl, python3.
#   BUILD=build WEB_PORT=17786 BOARD_PORT=12011 DURATION=10 bash bench/web_abuse_bench.sh
set -euo pipefail
image_name=vazud_abusebench default_web_port=17786 default_board_port=12011 default_duration=10
source "$(dirname "$0")/web_bench_setup.sh"
ulimit -n 8192
figures() {
    echo "$1: RSS $(awk '/VmRSS/ {print $2 / 1024 " MB"}' "/proc/$router/status"), threads $(ls "/proc/$router/task" | wc -l), open files $(ls "/proc/$router/fd" | wc -l)"
}

sleep 2
report "(warm-up)"
sleep "$duration"
report "unloaded"
figures "unloaded"

load python3 - "$web_port" "$duration" >"$work/abuse.txt" 2>&1 <<'PY' &
import socket, sys, time
port, duration = int(sys.argv[1]), float(sys.argv[2])
def conn(rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s
streams = [conn(1024) for _ in range(50)]
time.sleep(0.5)
for s in streams:
    try: s.send(b"GET /stream HTTP/1.1\r\n\r\n")      # and never read
    except OSError: pass
flood = [conn() for _ in range(1000)]
bad = [b"NOT HTTP\r\n\r\n", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
       b"GET /static/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", b"GET /router\x01 HTTP/1.1\r\n\r\n",
       b"GET /router HTTP/1.1\r\nX: " + b"b" * 9000 + b"\r\n\r\n",
       b"GET /router/override/%1b%0aX_%d/1 HTTP/1.1\r\n\r\n"]
t0, n, sent = time.time(), 0, 0
while time.time() - t0 < duration + 5:
    for s in flood[:100]:                               # slowloris: a byte at a time
        try: s.send(b"G")
        except OSError: pass
    for _ in range(20):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=2)
            c.sendall(bad[n % len(bad)].replace(b"%d", str(n).encode())); n += 1
            c.recv(256); c.close()
        except OSError: pass
    time.sleep(0.1)
print("malformed requests sent:", n)
time.sleep(3600)
PY
abuse=$!
pids+=("$abuse")
sleep 2
report "(abuse starting)"
sleep "$duration"
report "under abuse"
figures "under abuse"
code="$(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --max-time 10 "$url/api2/router/device" || true)"
echo "a normal request under abuse: $code"
t0="$(date +%s.%N)"
# (a quit that finds every connection taken gets a 503 and is sent again)
for _ in $(seq 50); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/router/action/quit" || true)" = 200 ] && break
    sleep 0.1
done
while kill -0 "$router" 2>/dev/null && [ "$(echo "$(date +%s.%N) - $t0 < 30" | bc)" = 1 ]; do sleep 0.05; done
t1="$(date +%s.%N)"
echo "shutdown with all of it open: $(echo "$t1 - $t0" | bc) s from the quit command to the program's end$(kill -0 "$router" 2>/dev/null && echo ' (NOT ENDED)')"
grep -cE "WARNING: override of .* refused: overrides already hold" "$work/kel500/log/router.log" | sed 's/^/override names refused at the cap (log lines): /' || true
echo "--- send period (from the board's side) ---"
cat "$work/probe.txt"
