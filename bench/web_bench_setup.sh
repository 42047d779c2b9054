# Shared start of the web benchmarks (sourced, not run): the router against a probe playing the
# board on loopback, which records the router's send period. The sourcing script sets
# image_name, default_web_port, default_board_port and default_duration first, and may define
# extra_cleanup. Afterwards it has: bin, work, url, web_port, duration, router, probe, pids, and
#   report LABEL   the probe closes the period so far under LABEL
#   load CMD...    runs a load generator on this machine, below the router's own threads
#
# The probe stands in for the board, which is a machine of its own, and the router runs as its
# service unit starts it (real-time policy 20 for the loop; the web threads leave it). Both need root; without
# it they run with normal priority and the figures say so.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build}"
bin="$build/bin"
web_port="${WEB_PORT:-$default_web_port}"
board_port="${BOARD_PORT:-$default_board_port}"
duration="${DURATION:-$default_duration}"
work="$(mktemp -d)"
export LD_LIBRARY_PATH="$build/lib" VAZUD_SHM="/$image_name" KEL500_ROOT="$work/kel500/" ROUTER_WEB_PORT="$web_port"
url="http://127.0.0.1:$web_port"
label="$work/label"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
    "$bin/vazud-ctl" remove >/dev/null 2>&1 || true
}
trap cleanup EXIT

real_time=(chrt -f 20)
if ! chrt -f 20 true 2>/dev/null; then
    real_time=()
    echo "(no real-time policy allowed here: the router and the probe run with normal priority)"
fi
load() { nice -n 10 "$@"; }

echo "start" >"$label"
"${real_time[@]}" "$bin/send_period_probe" "$board_port" "$label" >"$work/probe.txt" &
probe=$!
pids+=("$probe")
(cd "$work" && exec "${real_time[@]}" "$bin/router" -d nif -a "127.0.0.1:$board_port" 2>"$work/router.err" >/dev/null) &
router=$!
pids+=("$router")
for _ in $(seq 100); do curl -sf "$url/router/connected" >/dev/null && break; sleep 0.1; done

report() { echo "$1" >"$label"; kill -USR1 "$probe"; sleep 0.3; }
