#!/usr/bin/env bash
# Builds the Debian package from a configured and built build folder, checks its name, file list,
# conffiles and dependencies, and, as root, installs and removes it (dpkg -i, dpkg -r, dpkg -P),
# checking the files after each step. The machine is left as it was: the package is purged even when
# a check fails, and the install step is skipped when a package named router is already installed.
# Usage: scripts/package-check.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
work="$(mktemp -d)"
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then dpkg -P router >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-check: $*" >&2; exit 1; }

arch="$(dpkg --print-architecture)"
version="$(sed -n 's/^project(router VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/router_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$work")"

# What the package holds.
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for path in /opt/router/bin/router /opt/router/bin/vazud-ctl /opt/router/bin/boardsim \
            /lib/systemd/system/router.service /etc/default/router /kel500/router/; do
    grep -qx "$path" "$work/contents" || fail "$path missing from the package"
done
for dir in templates static; do
    if [ -d "$here/$dir" ]; then grep -q "^/opt/router/bin/$dir/" "$work/contents" || fail "$dir/ missing"; fi
done
if grep -q 'vazud\.so' "$work/contents"; then fail "the stand-in vazud.so is in the package"; fi
if grep -q '\.wants/' "$work/contents"; then fail "the package enables the unit"; fi
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/router ] \
    || fail "/etc/default/router is not the package's conffile"
depends="$(dpkg-deb --field "$deb" Depends)"
case "$depends" in *libc6*) ;; *) fail "dependencies not derived from the libraries: '$depends'" ;; esac
echo "package-check: $(basename "$deb"): $(wc -l <"$work/contents") entries, Depends: $depends"

# Install and remove it on this machine.
if [ "$(id -u)" -ne 0 ]; then
    echo "package-check: not root, install and removal skipped"
    exit 0
fi
exec 9>/tmp/router-package-check.lock
flock -w 300 9 || fail "another package check holds the lock"
if dpkg-query -W router >/dev/null 2>&1; then
    echo "package-check: dpkg knows a package named router here already; install and removal skipped"
    exit 0
fi
before_kel500=0; [ -e /kel500 ] && before_kel500=1
before_opt=0; [ -e /opt/router ] && before_opt=1

installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
for path in /opt/router/bin/router /opt/router/bin/vazud-ctl /opt/router/bin/boardsim \
            /lib/systemd/system/router.service /etc/default/router; do
    [ -e "$path" ] || fail "$path not installed"
done
[ -d /kel500/router ] || fail "/kel500/router not created"
[ "$(/opt/router/bin/router --version)" = "$version" ] || fail "the installed router does not run"
"$here/packaging/check-unit.sh" /lib/systemd/system/router.service /opt/router/bin/router >/dev/null \
    || fail "the installed unit does not verify"
[ ! -e /etc/systemd/system/multi-user.target.wants/router.service ] || fail "the unit got enabled"

dpkg -r router >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
[ ! -e /opt/router/bin/router ] || fail "dpkg -r left the programs"
[ ! -e /lib/systemd/system/router.service ] || fail "dpkg -r left the unit"
[ -e /etc/default/router ] || fail "dpkg -r removed the conffile (only a purge should)"
dpkg -P router >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P failed"; }
installed=0
[ ! -e /etc/default/router ] || fail "dpkg -P left /etc/default/router"
[ "$before_opt" -eq 1 ] || [ ! -e /opt/router ] || fail "/opt/router left behind"
[ "$before_kel500" -eq 1 ] || [ ! -e /kel500 ] || fail "/kel500 left behind"
echo "package-check: installed, verified, removed and purged cleanly"
