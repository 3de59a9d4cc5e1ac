#!/usr/bin/env bash
# The Windows build's first window under Wine against a minimal Win32 program (one class, one
# window, shown; bench/window/minimal_window.c, built here with MinGW), side by side in one run on
# one private Xvfb without a window manager and one Wine prefix whose wineserver stays up (as a
# Windows machine stays booted): process start to the first window mapped, median of RUNS each,
# the programs alternating in blocks. The installer is a copy packed with install_mode 0 that waits
# on its start card; its back-end addresses lead nowhere. Prints the load average before and after.
#
#   bench/wine_window.sh [RUNS]    (default 11; builds both trees first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
win_bin=${PELORIN_WINDOWS_BUILD_DIR:-$root/build-windows}/bin
runs=${1:-11}
wine=${PELORIN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
. "$root/bench/build_programs.sh"
bench_build pelorin-window-map pelorin-pack
"$root/scripts/build-windows" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-wine-window.XXXXXX")
display=:$((60 + $$ % 30))
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d HOME=$work/home
mkdir -p "$HOME"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  [ -n "${PELORIN_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display

x86_64-w64-mingw32-gcc-posix -O2 -municode -mwindows "$root/bench/window/minimal_window.c" \
  -o "$work/minimal.exe"
echo '{"channel_id": 2300200001, "version": "3.1.0.8", "install_mode": 0, "pullup_type": 0}' \
  >"$work/config.json"
"$bin/pelorin-pack" --config "$work/config.json" --in "$win_bin/PelorinInstaller.exe" \
  --out "$work/PelorinInstaller.exe" >/dev/null
export PELORIN_API_HOST=127.0.0.1:9 PELORIN_API_TEST_HOST=127.0.0.1:9 PELORIN_ANALYTICS_HOST=127.0.0.1:9
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
# One unmeasured start of each, so neither pays the prefix's first use.
"$bin/pelorin-window-map" 1 0 -- "$wine" "$work/minimal.exe" >/dev/null
"$bin/pelorin-window-map" 1 0 -- "$wine" "$work/PelorinInstaller.exe" --disable-self-update 1 >/dev/null

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
: >"$work/minimal.ms"
: >"$work/installer.ms"
block=$(((runs + 2) / 3))
for _ in 1 2 3; do
  "$bin/pelorin-window-map" "$block" 0 -- "$wine" "$work/minimal.exe" |
    jq -r 'select(.mapped == true) | .mapped_ms' >>"$work/minimal.ms"
  "$bin/pelorin-window-map" "$block" 0 -- "$wine" "$work/PelorinInstaller.exe" \
    --disable-self-update 1 | jq -r 'select(.mapped == true) | .mapped_ms' >>"$work/installer.ms"
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
peer=$(median <"$work/minimal.ms")
ours=$(median <"$work/installer.ms")
printf '%-34s %8s ms  (%d runs)\n' "minimal Win32 window under Wine" "$peer" "$(wc -l <"$work/minimal.ms")"
printf '%-34s %8s ms  (%d runs)\n' "PelorinInstaller.exe under Wine" "$ours" "$(wc -l <"$work/installer.ms")"
awk -v a="$ours" -v b="$peer" 'BEGIN {printf "ratio %.2f (aim: at most 3)\n", a / b}'
