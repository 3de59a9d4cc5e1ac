# Sourced by the scripts that make a Wine prefix for tests and benchmarks (wine.sh,
# install_e2e.sh, bench/windows.sh).
#
#   wine_prefix_init WINE : makes $WINEPREFIX with wineboot and gives it the tests' drive layout
#
# Wine maps the host's root as Z:, a fixed drive and often the one with the most free space, so
# an installer choosing the fixed drive with the most room would write its data at the host's
# root. Z: stays (tests hand host files to Windows programs as Z:\...), but the prefix declares it
# a network drive, which the drive choice passes over: C: (drive_c, inside the prefix) is the
# only fixed drive. Wine reads drive types when its server starts, so the server is waited out.
wine_prefix_init() {
  local wine=$1 wineserver
  wineserver=$(dirname "$1")/wineserver
  # wineboot's exit status on a new prefix reports the optional browser and .NET runtimes it cannot
  # install offline; the prefix is there when its registry is.
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  # The server writes the registry files when it ends, which may be a while after wineboot.
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  [ -f "$WINEPREFIX/system.reg" ] || return 1
  "$wine" reg add 'HKLM\Software\Wine\Drives' /v z: /d network /f </dev/null >/dev/null 2>&1 ||
    return 1
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
}
