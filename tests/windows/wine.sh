#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine, in the build's own Wine prefix
# ($WINEPREFIX, default <this build>/wine-prefix), made on first use. ctest runs every Windows test
# program through this script (the build's CMAKE_CROSSCOMPILING_EMULATOR).
#
#   tests/windows/wine.sh PROGRAM.exe [ARGS...]
#
# Wine's own chatter is off (WINEDEBUG=-all) unless WINEDEBUG is set. The prefix's wineserver is
# kept for 60 s after the last program ends, so a run of many programs does not pay Wine's start-up
# each time; `WINEPREFIX=… wineserver -k` ends it at once.
set -euo pipefail
wine=${PELORIN_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || { echo "wine.sh: $wine not found (Debian's wine64 package)" >&2; exit 127; }
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-${PELORIN_WINDOWS_BUILD_DIR:-$here/../../build-windows}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration: a test prefix must not add menu entries or file associations to the host.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d}
# A home of its own: Wine links the prefix's Desktop and Documents to the host home's when those
# exist, and what a test program writes there must stay in the prefix.
export HOME=$WINEPREFIX/home
mkdir -p "$WINEPREFIX" "$HOME"
# Two programs started at once must not both build the prefix.
exec 9>"$WINEPREFIX.lock"
flock 9
# The layout is marked done last, so a prefix whose making was cut short is made again.
if [ ! -f "$WINEPREFIX/.pelorin-layout" ]; then
  # shellcheck source=prefix.sh
  . "$here/prefix.sh"
  wine_prefix_init "$wine" || { echo "wine.sh: the Wine prefix could not be made" >&2; exit 1; }
  touch "$WINEPREFIX/.pelorin-layout"
fi
flock -u 9
exec 9>&-
# The server and the prefix's services (started with the first program a new server sees) are
# started here with their output elsewhere: started by the program, they would inherit its output,
# and whoever reads that (ctest) would wait for them to go.
if "$(dirname "$wine")/wineserver" -p60 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec "$wine" "$@"
