#!/usr/bin/env bash
# The Windows PelorinInstaller.exe end to end under Wine, in a fresh Wine prefix: a silent install
# of the demo catalog from pelorin-backend (a Linux program on loopback, TLS verified against its
# CA given as a Windows path), then what Windows itself shows of it (wine reg query, wine
# uninstaller --list, the files under C:\Program Files, the shortcuts as lnkinfo reads them, the
# setups' option lines), a second installer that finds the first one's mutex, the failures a
# catalog, an archive or a setup can cause, and a window run without a display (window_e2e.sh
# runs the windows on one).
#
#   tests/windows/install_e2e.sh WINDOWS_BIN LINUX_BIN
#     WINDOWS_BIN  the Windows build's bin/ (PelorinInstaller.exe and the peers)
#     LINUX_BIN    the Linux build's bin/ (pelorin-backend, pelorin-pack)
#
# Prints one line per check; exits 1 when any failed. PELORIN_E2E_KEEP=1 keeps the work directory.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win_bin=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
wine=${PELORIN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
for tool in "$wine" "$linux_bin/pelorin-backend" "$linux_bin/pelorin-pack"; do
  [ -x "$tool" ] || { echo "install_e2e: missing $tool" >&2; exit 2; }
done
command -v lnkinfo >/dev/null || { echo "install_e2e: missing lnkinfo (liblnk-utils)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-wine-e2e.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
# A home of its own: Wine links the prefix's Desktop to $HOME/Desktop when that exists, and the
# shortcuts must land in the prefix, not on this host's desktop.
export HOME=$work/home
mkdir -p "$HOME"
# No X server for this run's Wine: every run here is silent but one, which must find no display.
unset DISPLAY
backend=""
cleanup() {
  [ -n "$backend" ] && kill "$backend" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  if [ -n "${PELORIN_E2E_KEEP:-}" ]; then echo "install_e2e: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

failures=0
check() {  # check LABEL COMMAND… : runs the command quietly, reports the outcome
  local label=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok   $label"
  else
    echo "FAIL $label"
    failures=$((failures + 1))
  fi
}
winpath() { echo "Z:${1//\//\\}"; }
win() { "$wine" "$@"; }

echo "== a fresh Wine prefix"
start=$(date +%s)
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -p </dev/null >/dev/null 2>&1  # kept for the whole run
echo "   made in $(($(date +%s) - start)) s"

echo "== the demo archives from the Windows peers, and the back-end"
PELORIN_STRIP=${PELORIN_STRIP:-x86_64-w64-mingw32-strip} \
  "$root/demo/build-archives.sh" "$win_bin" "$work/content" >/dev/null || exit 2
# Variants of the Pelorin archive: its setup fails, or takes its time, or one more member would
# leave the extraction directory.
stage=$work/stage
for variant in failing hostile slow; do
  mkdir -p "$stage/$variant"
  7z x -bso0 -bsp0 -o"$stage/$variant" "$work/content/Pelorin.7z" >/dev/null || exit 2
done
jq '. + {"exit_code": 5}' "$stage/failing/setup.json" >"$stage/setup.json" &&
  mv "$stage/setup.json" "$stage/failing/setup.json"
(cd "$stage/failing" && 7z a -bso0 -bsp0 "$work/content/Failing.7z" -- * >/dev/null)
jq '. + {"sleep_ms": 6000}' "$stage/slow/setup.json" >"$stage/setup.json" &&
  mv "$stage/setup.json" "$stage/slow/setup.json"
(cd "$stage/slow" && 7z a -bso0 -bsp0 "$work/content/Slow.7z" -- * >/dev/null)
(cd "$stage/hostile" && echo evil >bad.txt &&
  7z a -bso0 -bsp0 "$work/content/Hostile.7z" -- * >/dev/null &&
  7z rn -bso0 -bsp0 "$work/content/Hostile.7z" bad.txt '../../evil.txt' >/dev/null)

"$linux_bin/pelorin-backend" --port 0 --state-dir "$work/backend" --content "$work/content" \
  --scenario "$root/demo/scenario.json" >"$work/backend.ready" 2>"$work/backend.log" &
backend=$!
for _ in $(seq 300); do [ -s "$work/backend.ready" ] && break; sleep 0.1; done
ready=$(head -n 1 "$work/backend.ready")
[ -n "$ready" ] || { echo "install_e2e: pelorin-backend did not start" >&2; exit 2; }
port=$(jq -r .https_port <<<"$ready")
admin=http://127.0.0.1:$(jq -r .admin_port <<<"$ready")
export PELORIN_API_HOST=127.0.0.1:$port
export PELORIN_ANALYTICS_HOST=127.0.0.1:$(jq -r .analytics_port <<<"$ready")
PELORIN_CA_FILE=$(winpath "$(jq -r .ca_file <<<"$ready")")
export PELORIN_CA_FILE
# The machine root holds only the peers' settings and journal on Windows.
mkdir -p "$work/machine"
export PELORIN_MACHINE
PELORIN_MACHINE=$(winpath "$work/machine")
journal=$work/machine/peers.jsonl
echo "   https://127.0.0.1:$port, CA $PELORIN_CA_FILE"

echo '{"channel_id": 2300200001, "version": "3.1.0.8", "client_type": 7, "install_mode": 2,' \
  '"pullup_type": 0, "display_name": "Demo Game"}' >"$work/config.json"
"$linux_bin/pelorin-pack" --config "$work/config.json" --in "$win_bin/PelorinInstaller.exe" \
  --out "$work/PelorinInstaller.exe" || exit 2
run_installer() {  # run_installer ARGS… : the packed copy under Wine; its exit code in $code
  "$wine" "$work/PelorinInstaller.exe" --full-install 1 "$@" >>"$work/installer.out" 2>&1
  code=$?
}

log_file() { find "$WINEPREFIX/drive_c/users" -name pelorin_install.log | head -n 1; }

echo "== silent install of the demo catalog"
start=$(date +%s%N)
run_installer
elapsed=$((($(date +%s%N) - start) / 1000000))
echo "   exit code $code after $elapsed ms"
check "the install exits 0" test "$code" -eq 0
log=$(log_file)
for stage_line in "request compinfo success" "download success Pelorin" \
  "download success PlexaRuntime" "extract file success" "execute setup success" \
  "install comps success" "set post registery success"; do
  check "log: $stage_line" grep -q "$stage_line" "$log"
done

reg_value() {  # reg_value KEY NAME → the value's data as wine reg prints it
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
product='HKLM\SOFTWARE\Veltrix\Pelorin'
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pelorin'
check "reg: the product key's Version" test -n "$(reg_value "$product" Version)"
check "reg: uninstall DisplayName is Quorva" test "$(reg_value "$uninstall" DisplayName)" = Quorva
check "reg: uninstall Publisher is Veltrix" test "$(reg_value "$uninstall" Publisher)" = Veltrix
check "reg: UninstallString names Uninstall.exe" \
  bash -c "[[ '$(reg_value "$uninstall" UninstallString)' == *Uninstall.exe* ]]"
check "reg: HKCR\\Pelorin\\shell\\open\\command" \
  "$wine" reg query 'HKCR\Pelorin\shell\open\command'
check "wine uninstaller --list shows the product" \
  bash -c "'$wine' uninstaller --list 2>/dev/null | grep -q Quorva"

program_files="$WINEPREFIX/drive_c/Program Files"
check "files: C:\\Program Files\\Veltrix\\Pelorin holds the launcher" \
  bash -c "find '$program_files' -name PelorinLauncher.exe | grep -q ."
check "files: the versioned PelorinStore.exe" \
  bash -c "find '$program_files' -name PelorinStore.exe | grep -q ."
links=$(find "$WINEPREFIX/drive_c" -name '*.lnk' 2>/dev/null)
check "shortcuts: real .lnk files that lnkinfo reads" bash -c "[ -n '$links' ] &&
  while read -r l; do lnkinfo \"\$l\" | grep -q 'PelorinLauncher.exe' || exit 1; done <<<'$links'"
check "Setup.exe journaled its exact option line, once per component" bash -c \
  "[ \$(jq -c 'select(.program == \"Setup.exe\" and .event == \"start\") | .argv' '$journal' |
      sort -u | wc -l) -eq 1 ] &&
   [ \$(jq -c 'select(.program == \"Setup.exe\" and .event == \"start\")' '$journal' |
      wc -l) -eq 3 ]"
echo "   Setup.exe's option line: $(jq -c 'select(.program == "Setup.exe" and .event == "start")
  | .argv' "$journal" | head -n 1)"

catalog() {  # catalog JSON_COMPONENTS : the back-end serves this catalog from now on
  curl -sf -X PUT "$admin/admin/scenario" -d "{\"catalog\": {\"version\": \"2.1.0.5\",
    \"exp_id\": \"demo\", \"components\": $1}, \"policy\": {\"msg\": \"SUCCESS\",
    \"need_update\": 0, \"download_url\": \"\"}}" >/dev/null
}
reset_install() {
  "$wine" reg delete "$product" /f >/dev/null 2>&1
  "$wine" reg delete "$uninstall" /f >/dev/null 2>&1
  rm -rf "$WINEPREFIX/drive_c/PelorinData" "$program_files/Veltrix" "$WINEPREFIX/drive_c/evil.txt"
  find "$WINEPREFIX/drive_c" -name '*.7z' -path '*Pelorin*' -delete 2>/dev/null
}
echo "== a second installer while the first one installs (from a fresh install state)"
reset_install
catalog '[{"type": 1, "name": "Pelorin", "version": "2.1.0.5", "file": "Slow.7z"}]'
seen=$(grep -c '"program":"Setup.exe"' "$journal")
"$wine" "$work/PelorinInstaller.exe" --full-install 1 >"$work/first.out" 2>&1 &
first=$!
for _ in $(seq 600); do
  [ "$(grep -c '"program":"Setup.exe"' "$journal")" -gt "$seen" ] && break
  sleep 0.1
done
"$wine" "$work/PelorinInstaller.exe" --full-install 1 >"$work/second.out" 2>&1
second_code=$?
wait "$first"
first_code=$?
check "the first one installs (exit 0)" test "$first_code" -eq 0
check "the second finds the first one's mutex and ends with 0" \
  bash -c "[ $second_code -eq 0 ] && grep -q 'another installer is running' '$log'"

echo "== failures (each from a fresh install state)"
failure() {  # failure LABEL EXPECTED_CODE COMPONENTS
  reset_install
  catalog "$3"
  run_installer
  check "$1: exit code $2 (got $code)" test "$code" -eq "$2"
  check "$1: nothing registered" bash -c "! '$wine' reg query '$uninstall' >/dev/null 2>&1"
}
failure "wrong MD5" 7 \
  '[{"type": 1, "name": "Pelorin", "version": "2.1.0.5", "file": "Pelorin.7z", "md5": "00000000000000000000000000000000"}]'
failure "a component name that would leave its directory" 6 \
  '[{"type": 1, "name": "..\\evil", "version": "2.1.0.5", "file": "Pelorin.7z"}]'
failure "setup exits with 5" 3 \
  '[{"type": 1, "name": "Pelorin", "version": "2.1.0.5", "file": "Failing.7z"}]'
failure "hostile archive member" 3 \
  '[{"type": 1, "name": "Pelorin", "version": "2.1.0.5", "file": "Hostile.7z"}]'
check "hostile archive member: nothing written outside its directory" \
  bash -c "! find '$WINEPREFIX/drive_c' -name evil.txt | grep -q ."

echo "== a window run without a display"
"$wine" "$win_bin/PelorinInstaller.exe" --from-source '{"channel_id": 1, "version": "3.1.0.8",
  "install_mode": 0}' --disable-self-update 1 >"$work/window.out" 2>&1
window_code=$?
check "it ends with exit code 102 (got $window_code) and one line naming --mode 2" \
  bash -c "[ $window_code -eq 102 ] && grep -q -- '--mode 2' '$work/window.out'"

echo "== $failures check(s) failed"
[ "$failures" -eq 0 ]
