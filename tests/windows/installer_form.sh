#!/usr/bin/env bash
# The Windows PelorinInstaller.exe as users get it, under Wine in a fresh prefix:
#   - started from a console (cmd /c, on a terminal), --help and the terminal summary print;
#   - signed with Authenticode (a test certificate made here), then packed: the signature still
#     verifies and the copy installs with its own configuration; a copy whose certificate table
#     is malformed is refused by pelorin-pack with one line;
#   - its toast: the tray balloon's calls succeed on a desktop (a private Xvfb) and ShowToast
#     never holds its caller past the bound; without a desktop it fails and the install goes on;
#   - a winhttp.dll (and the other libraries it takes on first use) planted beside a copy is
#     never loaded, while a program importing winhttp.dll the ordinary way does load it.
#
#   tests/windows/installer_form.sh WINDOWS_BIN LINUX_BIN
#     WINDOWS_BIN  the Windows build's bin/ (PelorinInstaller.exe, the peers, planted.dll,
#                  planted_dll_control.exe, toast_probe.exe)
#     LINUX_BIN    the Linux build's bin/ (pelorin-backend, pelorin-pack)
#
# Prints one line per check; exits 1 when any failed. PELORIN_E2E_KEEP=1 keeps the work directory.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win_bin=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
wine=${PELORIN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
for tool in "$wine" "$linux_bin/pelorin-backend" "$linux_bin/pelorin-pack" \
  "$win_bin/planted.dll" "$win_bin/planted_dll_control.exe" "$win_bin/toast_probe.exe"; do
  [ -e "$tool" ] || { echo "installer_form: missing $tool" >&2; exit 2; }
done
for tool in osslsigncode openssl script Xvfb jq 7z; do
  command -v "$tool" >/dev/null || { echo "installer_form: missing $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-wine-form.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
export HOME=$work/home
mkdir -p "$HOME"
unset DISPLAY
backend="" xvfb=""
cleanup() {
  [ -n "$backend" ] && kill "$backend" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  if [ -n "${PELORIN_E2E_KEEP:-}" ]; then echo "installer_form: kept $work"; else rm -rf "$work"; fi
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
# On a terminal of its own (script's pty), through Wine's console program cmd: what a user typing
# into a command prompt sees, without the terminal's control sequences.
on_console() {  # on_console OUTPUT PROGRAM ARGS…
  local out=$1
  shift
  local line="'$wine' cmd /c"
  for arg in "$@"; do line+=" '$arg'"; done
  script -qec "$line" /dev/null </dev/null 2>&1 | sed 's/\x1b\[[0-9]*C/ /g; s/\x1b\[[0-9;?]*[A-Za-z]//g; s/\r//g' >"$out"
}

echo "== a fresh Wine prefix"
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -p </dev/null >/dev/null 2>&1  # kept for the whole run

echo "== the demo archives and the back-end"
PELORIN_STRIP=${PELORIN_STRIP:-x86_64-w64-mingw32-strip} \
  "$root/demo/build-archives.sh" "$win_bin" "$work/content" >/dev/null || exit 2
"$linux_bin/pelorin-backend" --port 0 --state-dir "$work/backend" --content "$work/content" \
  --scenario "$root/demo/scenario.json" >"$work/backend.ready" 2>"$work/backend.log" &
backend=$!
for _ in $(seq 300); do [ -s "$work/backend.ready" ] && break; sleep 0.1; done
ready=$(head -n 1 "$work/backend.ready")
[ -n "$ready" ] || { echo "installer_form: pelorin-backend did not start" >&2; exit 2; }
export PELORIN_API_HOST=127.0.0.1:$(jq -r .https_port <<<"$ready")
export PELORIN_ANALYTICS_HOST=127.0.0.1:$(jq -r .analytics_port <<<"$ready")
export PELORIN_CA_FILE PELORIN_MACHINE
PELORIN_CA_FILE=$(winpath "$(jq -r .ca_file <<<"$ready")")
mkdir -p "$work/machine"
PELORIN_MACHINE=$(winpath "$work/machine")

product='HKLM\SOFTWARE\Veltrix\Pelorin'
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pelorin'
reg_value() {  # reg_value KEY NAME → the value's data as wine reg prints it
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
reset_install() {
  # The programs an earlier install started (the store it pulls up) end first: one still running
  # from the folder the next install writes would stand in that install's way.
  "$wineserver" -k </dev/null >/dev/null 2>&1
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine" reg delete "$product" /f >/dev/null 2>&1
  "$wine" reg delete "$uninstall" /f >/dev/null 2>&1
  rm -rf "$WINEPREFIX/drive_c/PelorinData" "$WINEPREFIX/drive_c/Program Files/Veltrix"
  find "$WINEPREFIX/drive_c/users" -name pelorin_install.log -delete 2>/dev/null
}
log_file() { find "$WINEPREFIX/drive_c/users" -name pelorin_install.log | head -n 1; }

echo "== started from a console"
on_console "$work/help.out" "$(winpath "$win_bin/PelorinInstaller.exe")" --help
check "--help prints its usage on the console" grep -q '^usage: PelorinInstaller.exe' "$work/help.out"
echo '{"channel_id": 2300200001, "version": "3.1.0.8", "install_mode": 2}' >"$work/plain.json"
"$linux_bin/pelorin-pack" --config "$work/plain.json" --in "$win_bin/PelorinInstaller.exe" \
  --out "$work/PelorinInstaller.exe" || exit 2
on_console "$work/summary.out" "$(winpath "$work/PelorinInstaller.exe")" --full-install 1
check "a silent install prints its terminal summary" \
  grep -q '^PelorinInstaller.exe: result code 0' "$work/summary.out"

echo "== signed with a test certificate, then packed"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Pelorin Test Signing" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 || exit 2
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Pelorin installer" \
  -in "$win_bin/PelorinInstaller.exe" -out "$work/signed.exe" >/dev/null || exit 2
config='{"channel_id":2300200077,"version":"3.1.0.9","install_mode":2,"display_name":"Signed Demo"}'
echo "$config" >"$work/signed.json"
"$linux_bin/pelorin-pack" --config "$work/signed.json" --in "$work/signed.exe" \
  --out "$work/signed_copy.exe" >"$work/pack.out" 2>&1
check "pelorin-pack packs the signed installer" test -s "$work/signed_copy.exe"
check "osslsigncode verify passes on the packed signed copy" \
  osslsigncode verify -CAfile "$work/cert.pem" "$work/signed_copy.exe"
# The control: bytes after the certificate table break the signature, and pelorin-pack refuses
# such a copy with one line.
cat "$work/signed.exe" "$work/signed.json" >"$work/appended.exe"
check "control: a block appended after the table fails verification" \
  bash -c "! osslsigncode verify -CAfile '$work/cert.pem' '$work/appended.exe'"
"$linux_bin/pelorin-pack" --config "$work/signed.json" --in "$work/appended.exe" \
  --out "$work/never.exe" >"$work/refused.out" 2>&1
refused=$?
check "a malformed certificate table is refused with one line" bash -c \
  "[ $refused -eq 1 ] && [ \$(wc -l <'$work/refused.out') -eq 1 ] &&
   grep -q 'the certificate table does not end the file' '$work/refused.out' && [ ! -e '$work/never.exe' ]"

echo "== the packed signed copy installs, showing its toast on a desktop"
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
reset_install
DISPLAY=$display "$wine" "$work/signed_copy.exe" --full-install 1 --show-install-tips 1 \
  >"$work/signed_run.out" 2>&1
code=$?
log=$(log_file)
check "exit code 0 (got $code)" test "$code" -eq 0
check "its own configuration: InstallSource is the packed JSON" \
  test "$(reg_value "$product" InstallSource)" = "$config"
check "its own configuration: the uninstall entry exists" "$wine" reg query "$uninstall"
check "the toast was shown (no toast failure in the log)" \
  bash -c "[ -n '$log' ] && ! grep -qE 'WinToast::initialize fail|showToast fail' '$log'"
DISPLAY=$display "$wine" "$win_bin/toast_probe.exe" >"$work/toast_desktop.out" 2>&1
check "on a desktop the balloon's calls succeed" grep -q 'kit initialised=1 shown=1' "$work/toast_desktop.out"
held=$(tr -d '\r' <"$work/toast_desktop.out" | sed -n 's/^show_toast_ms=\([0-9]*\) bound_ms=\([0-9]*\)$/\1 \2/p')
echo "   ShowToast held its caller (ms, bound): ${held:-?}"
check "ShowToast returned within its bound" bash -c "set -- $held; [ \$# -eq 2 ] && [ \$1 -le \$((\$2 + 250)) ]"
kill "$xvfb" 2>/dev/null
xvfb=""

echo "== without a desktop the toast fails and the install goes on"
"$wine" "$win_bin/toast_probe.exe" >"$work/toast_none.out" 2>&1
check "no tray: the kit does not initialise" grep -q 'kit initialised=0' "$work/toast_none.out"
held=$(tr -d '\r' <"$work/toast_none.out" | sed -n 's/^show_toast_ms=\([0-9]*\) bound_ms=\([0-9]*\)$/\1 \2/p')
check "no tray: ShowToast returned within its bound" \
  bash -c "set -- $held; [ \$# -eq 2 ] && [ \$1 -le \$((\$2 + 250)) ]"
reset_install
"$wine" "$work/signed_copy.exe" --full-install 1 --show-install-tips 1 >"$work/no_desktop.out" 2>&1
code=$?
log=$(log_file)
check "no tray: the install exits 0 (got $code)" test "$code" -eq 0
check "no tray: the log says the toast failed" grep -q 'WinToast::initialize fail' "$log"

echo "== libraries planted beside a copy"
planted=$work/Downloads
mkdir -p "$planted"
cp "$work/PelorinInstaller.exe" "$win_bin/planted_dll_control.exe" "$planted/"
delayed="winhttp crypt32 bcrypt iphlpapi opengl32"
for dll in $delayed; do cp "$win_bin/planted.dll" "$planted/$dll.dll"; done
# Native first: Wine then searches for these as Windows does, the program's folder first,
# instead of taking its built-in copies.
overrides="winemenubuilder.exe=d;$(tr ' ' ',' <<<"$delayed")=n,b"
(cd "$planted" && WINEDLLOVERRIDES=$overrides "$wine" ./planted_dll_control.exe >/dev/null 2>&1)
check "control: an ordinary import of winhttp.dll loads the planted one" \
  test -e "$planted/planted_dll_loaded.mark"
rm -f "$planted/planted_dll_loaded.mark"
reset_install
(cd "$planted" && WINEDLLOVERRIDES=$overrides "$wine" ./PelorinInstaller.exe --full-install 1 \
  >"$work/planted_run.out" 2>&1)
code=$?
check "the installer beside them installs (exit code $code)" test "$code" -eq 0
check "and none of the planted libraries was loaded" test ! -e "$planted/planted_dll_loaded.mark"

echo "== $failures check(s) failed"
[ "$failures" -eq 0 ]
