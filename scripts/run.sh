#!/usr/bin/env bash
# Sets up everything, then runs the router against the bundled board simulator and a fresh
# stand-in process image, all on loopback. Ctrl-C stops everything in order.
#   DEVICE=net|nut|nif (default nif)   PORT=board's UDP port on 127.0.0.1 (default 2000)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
device="${DEVICE:-nif}"
port="${PORT:-2000}"

"$here/scripts/build.sh" "$here/build"

bin="$here/build/bin"
demo="$here/build/demo"
mkdir -p "$demo/work"
# The router finds vazud.so by bare name through the loader's search path, as on a plant.
export LD_LIBRARY_PATH="$here/build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VAZUD_SHM="${VAZUD_SHM:-/vazud_demo}"
# The log and the installation's files go under the demo folder, not the machine's /kel500.
export KEL500_ROOT="${KEL500_ROOT:-$demo/kel500/}"

"$bin/vazud-ctl" remove >/dev/null 2>&1 || true  # a fresh image for every run

"$bin/boardsim" --device "$device" --listen "127.0.0.1:$port" >"$demo/boardsim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT

cat <<TXT
Board simulator on 127.0.0.1:$port (status lines in $demo/boardsim.log).
The operator's page: http://localhost:${ROUTER_WEB_PORT:-7776}/
In another terminal, with the same environment:
  export LD_LIBRARY_PATH=$LD_LIBRARY_PATH VAZUD_SHM=$VAZUD_SHM
  $bin/vazud-ctl watch IORSH_IORConnectStatus IORSH_DI_005 IORSH_AI_VAL_02
  $bin/vazud-ctl set IORSH_DO_005=1 IORSH_AO_02=1234
Stop with Ctrl-C, or: touch $demo/work/quit
TXT

cd "$demo/work"
status=0
"$bin/router" --device "$device" --address "127.0.0.1:$port" || status=$?
exit "$status"
