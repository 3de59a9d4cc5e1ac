#!/bin/sh
# The installer's window against xmessage, side by side on one private Xvfb without a window
# manager: process start to first window mapped (median of RUNS) and the CPU an idle window uses
# over IDLE seconds. Usage: bench/window.sh [BUILD_DIR] [RUNS] [IDLE]; BUILD_DIR defaults to
# $PELORIN_BUILD_DIR, then build/. With PELORIN_BASELINE_BUILD naming another build directory of
# the tree (an older commit, already built), its installer runs on the same display too, for
# before/after figures.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${PELORIN_BUILD_DIR:-"$here/build"}}
root=$here PELORIN_BUILD_DIR=$build
. "$here/bench/build_programs.sh"
bench_build pelorin-window-map pelorin_installer
runs=${2:-11}
idle=${3:-30}
work=$(mktemp -d)
display=:$((60 + $$ % 30))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for i in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display QT_QPA_PLATFORM=xcb
# A fresh machine whose installer waits on its start card; analytics go nowhere reachable.
export PELORIN_MACHINE="$work/machine" PELORIN_ANALYTICS_HOST=127.0.0.1:9 PELORIN_API_HOST=127.0.0.1:9
echo "== PelorinInstaller.exe (window mode)"
"$build/bin/pelorin-window-map" "$runs" "$idle" -- "$build/bin/PelorinInstaller.exe" --disable-self-update 1
if [ -n "${PELORIN_BASELINE_BUILD:-}" ]; then
  echo "== PelorinInstaller.exe (window mode) of $PELORIN_BASELINE_BUILD"
  PELORIN_MACHINE="$work/machine-base" "$build/bin/pelorin-window-map" "$runs" "$idle" -- \
    "$PELORIN_BASELINE_BUILD/bin/PelorinInstaller.exe" --disable-self-update 1
fi
echo "== xmessage"
"$build/bin/pelorin-window-map" "$runs" "$idle" -- xmessage "Pelorin"
