#!/usr/bin/env bash
# Installs the Debian packages that building and testing the router need; skips what is present.
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libspdlog-dev libfmt-dev libboost-dev liblzma-dev libmsgpack-cxx-dev rapidjson-dev
          iproute2 procps curl tshark systemd dpkg-dev file chromium nodejs)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The page test's npm: Debian ships it as a package of its own, other Node.js builds bring it along.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi
