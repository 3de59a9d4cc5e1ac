#!/usr/bin/env bash
# The silent install of the demo catalog by the two builds side by side in one run:
#   linux   PelorinInstaller.exe of the Linux build, in a fresh machine directory
#   wine    PelorinInstaller.exe of the Windows build under Wine, in one Wine prefix whose product
#           keys, folders and cached archives are removed before each run (the prefix itself and
#           its wineserver stay, as a Windows machine stays booted)
# Each against its own pelorin-backend on loopback serving the demo archives of its own peers, the
# runs alternating. Prints per side the median wall time and the median CPU time (user + system)
# of the installer and the programs it started; for Wine also the wineserver's CPU over the run,
# which serves every Windows call and is not a child of the installer.
#
#   bench/windows.sh [RUNS]    (default 5; builds both trees first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
win_bin=${PELORIN_WINDOWS_BUILD_DIR:-$root/build-windows}/bin
runs=${1:-5}
wine=${PELORIN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
. "$root/bench/build_programs.sh"
bench_build pelorin_installer pelorin-backend pelorin_peers pelorin-pack
"$root/scripts/build-windows" >/dev/null
for tool in "$wine" /usr/bin/time jq; do
  command -v "$tool" >/dev/null || { echo "windows.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-windows-bench.XXXXXX")
backends=()
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
cleanup() {
  for pid in "${backends[@]}"; do kill "$pid" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null || true
  [ -n "${PELORIN_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

start_backend() {  # start_backend NAME PEERS_BIN → sets $ready to the back-end's ready line
  local dir=$work/$1
  "$root/demo/build-archives.sh" "$2" "$dir/content" >/dev/null
  "$bin/pelorin-backend" --port 0 --state-dir "$dir/backend" --content "$dir/content" \
    --scenario "$root/demo/scenario.json" >"$dir/ready" 2>"$dir/backend.log" &
  backends+=($!)
  for _ in $(seq 300); do [ -s "$dir/ready" ] && break; sleep 0.1; done
  ready=$(head -n 1 "$dir/ready")
}
echo '{"channel_id": 2300200001, "version": "3.1.0.8", "install_mode": 2, "pullup_type": 0}' \
  >"$work/config.json"
"$bin/pelorin-pack" --config "$work/config.json" --in "$bin/PelorinInstaller.exe" \
  --out "$work/linux.exe"
"$bin/pelorin-pack" --config "$work/config.json" --in "$win_bin/PelorinInstaller.exe" \
  --out "$work/wine.exe"
start_backend linux "$bin"
linux_ready=$ready
PELORIN_STRIP=x86_64-w64-mingw32-strip start_backend wine "$win_bin"
wine_ready=$ready
mkdir -p "$work/wine/machine"

# shellcheck source=../tests/windows/prefix.sh
. "$root/tests/windows/prefix.sh"
wine_prefix_init "$wine" || { echo "$(basename "$0"): the Wine prefix could not be made" >&2; exit 2; }
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
server_pid=$(pgrep -n -f "$(basename "$wineserver")" || true)
clock_ticks=$(getconf CLK_TCK)
server_cpu() {  # the wineserver's CPU seconds so far
  [ -n "$server_pid" ] || { echo 0; return; }
  awk -v hz="$clock_ticks" '{ print ($14 + $15) / hz }' "/proc/$server_pid/stat"
}

env_for() {  # env_for READY_LINE : the variables that point an installer at that back-end
  local ca
  ca=$(jq -r .ca_file <<<"$1")
  [ "$2" = wine ] && ca="Z:${ca//\//\\}"
  echo "PELORIN_API_HOST=127.0.0.1:$(jq -r .https_port <<<"$1")" \
    "PELORIN_ANALYTICS_HOST=127.0.0.1:$(jq -r .analytics_port <<<"$1")" "PELORIN_CA_FILE=$ca"
}

declare -a linux_wall linux_cpu wine_wall wine_cpu wine_server
for ((i = 1; i <= runs; ++i)); do
  machine=$work/linux/machine-$i
  # shellcheck disable=SC2046
  env $(env_for "$linux_ready" linux) PELORIN_MACHINE="$machine" \
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$work/linux.exe" --full-install 1 >/dev/null 2>&1 ||
    { echo "windows.sh: the Linux install failed" >&2; exit 1; }
  read -r wall user sys <"$work/time"
  linux_wall+=("$wall")
  linux_cpu+=("$(echo "$user + $sys" | bc)")

  "$wine" reg delete 'HKLM\SOFTWARE\Veltrix\Pelorin' /f >/dev/null 2>&1 || true
  "$wine" reg delete 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pelorin' /f \
    >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX/drive_c/PelorinData" "$WINEPREFIX/drive_c/Program Files/Veltrix" \
    "$WINEPREFIX/drive_c/Program Files/PelorinBox"
  before=$(server_cpu)
  # shellcheck disable=SC2046
  env $(env_for "$wine_ready" wine) PELORIN_MACHINE="Z:${work//\//\\}\\wine\\machine" \
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$wine" "$work/wine.exe" --full-install 1 \
    >/dev/null 2>&1 || { echo "windows.sh: the Windows install failed" >&2; exit 1; }
  read -r wall user sys <"$work/time"
  wine_wall+=("$wall")
  wine_cpu+=("$(echo "$user + $sys" | bc)")
  wine_server+=("$(echo "$(server_cpu) - $before" | bc)")
  echo "run $i: linux ${linux_wall[-1]} s, wine ${wine_wall[-1]} s" >&2
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '\n%-8s %10s %10s %16s   (median of %d runs)\n' side "wall s" "cpu s" "wineserver cpu s" "$runs"
printf '%-8s %10s %10s %16s\n' linux "$(median "${linux_wall[@]}")" "$(median "${linux_cpu[@]}")" -
printf '%-8s %10s %10s %16s\n' wine "$(median "${wine_wall[@]}")" "$(median "${wine_cpu[@]}")" \
  "$(median "${wine_server[@]}")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
