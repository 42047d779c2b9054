#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The layers, lowest first:
# kellib, router, web, app.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
layers=(kellib router web app)
status=0
for i in "${!layers[@]}"; do
    for higher in "${layers[@]:i+1}"; do
        if grep -rn --include='*.cpp' --include='*.hpp' "#include \"${higher}/" "$root/src/${layers[i]}"; then
            echo "src/${layers[i]} must not include ${higher}/" >&2
            status=1
        fi
    done
done
exit $status
