#!/usr/bin/env bash
# The Windows PelorinInstaller.exe's windows under Wine, on a private Xvfb with a window manager
# (openbox), in a fresh Wine prefix, driven from outside as a user would (xdotool on Wine's X
# windows): a copy packed with install_mode 0 and started with no arguments maps the installer
# window, a click on its install button installs the demo catalog from pelorin-backend and the
# window starts the store as pullup_type says; the SDK window (/S) installs on its
# own; a second installer shows its box and brings the first one's window back from the taskbar.
# With SHOTS_DIR, screenshots of the cards and boxes at 100 % and at 200 % (the prefix's LogPixels
# 192) are written there.
#
#   tests/windows/window_e2e.sh WINDOWS_BIN LINUX_BIN [SHOTS_DIR]
#     WINDOWS_BIN  the Windows build's bin/ (PelorinInstaller.exe and the peers)
#     LINUX_BIN    the Linux build's bin/ (pelorin-backend, pelorin-pack)
#
# Prints one line per check; exits 1 when any failed. PELORIN_E2E_KEEP=1 keeps the work directory.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win_bin=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
shots=${3:-}
wine=${PELORIN_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
for tool in "$wine" "$linux_bin/pelorin-backend" "$linux_bin/pelorin-pack"; do
  [ -x "$tool" ] || { echo "window_e2e: missing $tool" >&2; exit 2; }
done
for tool in Xvfb openbox xdotool xwininfo xdpyinfo jq; do
  command -v "$tool" >/dev/null || { echo "window_e2e: missing $tool (scripts/setup)" >&2; exit 2; }
done
[ -z "$shots" ] || command -v import >/dev/null ||
  { echo "window_e2e: missing import (imagemagick)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-wine-window.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
export HOME=$work/home
mkdir -p "$HOME"
backend="" xvfb="" wm="" installers=()
cleanup() {
  for pid in "${installers[@]}"; do kill "$pid" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  [ -n "$backend" ] && kill "$backend" 2>/dev/null
  if [ -n "${PELORIN_E2E_KEEP:-}" ]; then echo "window_e2e: kept $work"; else rm -rf "$work"; fi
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
wait_for() {  # wait_for SECONDS COMMAND… : true once the command succeeds within the bound
  local until=$(($(date +%s) + $1))
  shift
  while [ "$(date +%s)" -lt "$until" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

echo "== a private X server with a window manager, a fresh Wine prefix"
display=:$((200 + $$ % 50))
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
wait_for 10 xdpyinfo || { echo "window_e2e: Xvfb did not start" >&2; exit 2; }
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -p </dev/null >/dev/null 2>&1

echo "== the demo archives from the Windows peers, and the back-end"
PELORIN_STRIP=${PELORIN_STRIP:-x86_64-w64-mingw32-strip} \
  "$root/demo/build-archives.sh" "$win_bin" "$work/content" >/dev/null || exit 2
"$linux_bin/pelorin-backend" --port 0 --state-dir "$work/backend" --content "$work/content" \
  --scenario "$root/demo/scenario.json" >"$work/backend.ready" 2>"$work/backend.log" &
backend=$!
wait_for 30 test -s "$work/backend.ready"
ready=$(head -n 1 "$work/backend.ready")
[ -n "$ready" ] || { echo "window_e2e: pelorin-backend did not start" >&2; exit 2; }
export PELORIN_API_HOST=127.0.0.1:$(jq -r .https_port <<<"$ready")
export PELORIN_ANALYTICS_HOST=127.0.0.1:$(jq -r .analytics_port <<<"$ready")
PELORIN_CA_FILE=$(winpath "$(jq -r .ca_file <<<"$ready")")
export PELORIN_CA_FILE
mkdir -p "$work/machine"
export PELORIN_MACHINE
PELORIN_MACHINE=$(winpath "$work/machine")
journal=$work/machine/peers.jsonl
touch "$journal"

pack() {  # pack NAME PULLUP_TYPE DISPLAY_NAME : a copy as users get it, at $work/NAME.exe
  jq -n --argjson pullup "$2" --arg name "$3" '{channel_id: 2300200001, version: "3.1.0.8",
    client_type: 7, install_mode: 0, pullup_type: $pullup, display_name: $name}' \
    >"$work/$1.json"
  "$linux_bin/pelorin-pack" --config "$work/$1.json" --in "$win_bin/PelorinInstaller.exe" \
    --out "$work/$1.exe" >/dev/null || exit 2
}
start() {  # start NAME ARGS… : the copy under Wine in the background; its pid in $pid
  "$wine" "$work/$1.exe" "${@:2}" >>"$work/$1.out" 2>&1 &
  pid=$!
  installers+=("$pid")
}
# The top-level windows titled $1 that are mapped, newest last (Wine names its X windows by the
# Windows title).
windows_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null; }
wait_window() {  # wait_window TITLE [NOT_ID] : the id of a mapped window so titled, other than NOT_ID
  local id until=$(($(date +%s) + 90))
  while [ "$(date +%s)" -lt "$until" ]; do
    id=$(windows_named "$1" | grep -vx "${2:-none}" | tail -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
size_of() { xwininfo -id "$1" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'; }
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
# A click at (X, Y) of the window's layout, scaled by the desktop's scale, as the mouse gives it.
scale=1
click() { xdotool mousemove --window "$1" $(($2 * scale)) $(($3 * scale)) click 1; }
shot() {  # shot WINDOW NAME : NAME.png (NAME@2x.png at 200 %) in SHOTS_DIR
  [ -n "$shots" ] || return 0
  local suffix=""
  [ "$scale" = 2 ] && suffix=@2x
  sleep 0.5  # past the paint that follows the last click
  import -window "$1" "$shots/$2$suffix.png"
}
reg_value() {  # reg_value KEY NAME → the value's data as wine reg prints it
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
product='HKLM\SOFTWARE\Veltrix\Pelorin'
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pelorin'
installed() { [ -n "$(reg_value "$uninstall" DisplayName)" ]; }
reset_install() {
  "$wine" reg delete "$product" /f >/dev/null 2>&1
  "$wine" reg delete "$uninstall" /f >/dev/null 2>&1
  rm -rf "$WINEPREFIX/drive_c/PelorinData" "$WINEPREFIX/drive_c/Program Files/Veltrix"
}
store_starts() { jq -c 'select(.program == "PelorinStore.exe" and .event == "start")' "$journal" | wc -l; }
more_store_starts_than() { [ "$(store_starts)" -gt "$1" ]; }
exited() { ! kill -0 "$1" 2>/dev/null; }

# The install button's middle; the option that accepts the agreement sits below it
# (pelori_install_ui.xml).
main_button=(332 347)

echo "== the installer window: mapped, clicked through, the store started (pullup_type 1)"
pack window 1 "Demo Game"
start window
first=$pid
w=$(wait_window "Demo Game")
check "a copy with install_mode 0 maps the installer window titled as the product" test -n "$w"
check "the window is the layout's 664 by 480 (got $(size_of "${w:-0}"))" \
  test "$(size_of "${w:-0}")" = 664x480
stores=$(store_starts)
click "$w" "${main_button[@]}"
# Once the pipeline completes, the window starts the store and closes by itself.
check "the click on the install button installs; the installer then ends by itself" \
  wait_for 300 exited "$first"
wait "$first"
code=$?
check "  with exit code 0 (got $code)" test "$code" -eq 0
check "the product is there for wine reg query (the uninstall entry)" installed
check "reg: the product key's Version" test -n "$(reg_value "$product" Version)"
check "the store started, as pullup_type 1 says" wait_for 30 more_store_starts_than "$stores"

echo "== the SDK window (/S): installs on its own, no store (pullup_type 0)"
reset_install
pack sdk 0 "Demo Game"
stores=$(store_starts)
start sdk /S --install-ui 1
sdk=$pid
w=$(wait_window "Demo Game")
check "the SDK window maps" test -n "$w"
check "the SDK window is the layout's 606 wide (got $(size_of "${w:-0}"))" \
  bash -c "[[ '$(size_of "${w:-0}")' == 606x* ]]"
check "it installs and ends by itself" wait_for 300 exited "$sdk"
wait "$sdk"
code=$?
check "  with exit code 0 (got $code)" test "$code" -eq 0
check "the product is there for wine reg query" installed
check "no store started (pullup_type 0)" test "$(store_starts)" -eq "$stores"

echo "== a second installer: its box, then the first window raised"
reset_install
start window
first=$pid
w=$(wait_window "Demo Game")
check "the first installer's window maps" test -n "$w"
xdotool windowminimize "$w"
check "the window manager minimises it" wait_for 10 bash -c "! xwininfo -id $w | grep -q IsViewable"
start window
second=$pid
box=$(wait_window "Demo Game" "$w")
check "the second installer shows its box (464 by 220, got $(size_of "${box:-0}"))" \
  test "$(size_of "${box:-0}")" = 464x220
# The box's only button sits in the middle of the room right of the feedback link.
click "$box" 324 180
check "the second installer ends with 0 once its box is confirmed" wait_for 60 exited "$second"
check "the first window is shown again" wait_for 15 viewable "$w"
check "and is the active window" wait_for 15 bash -c "[ \"\$(xdotool getactivewindow)\" = $w ]"
check "the first installer still runs" kill -0 "$first"
kill "$first" 2>/dev/null

if [ -n "$shots" ]; then
  mkdir -p "$shots"
  # One pass per scale: Wine's LogPixels is the Windows desktop's scale, read when a program
  # starts. A CJK display name shows the product's name in the caption font.
  for pass in 1 2; do
    scale=$pass
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d $((96 * scale)) /f \
      >/dev/null 2>&1
    echo "== screenshots at $((100 * scale)) %"
    reset_install
    pack shots 1 "演示游戏"
    start shots
    w=$(wait_window "演示游戏") || { echo "FAIL the window for screenshots"; failures=$((failures + 1)); continue; }
    shot "$w" install_start
    click "$w" 240 396
    shot "$w" install_start_accepted
    start shots
    box=$(wait_window "演示游戏" "$w")
    [ -n "$box" ] && shot "$box" box_another_installer && click "$box" 324 180
    click "$w" "${main_button[@]}"
    wait_for 30 grep -q "download" "$work/shots.out" || sleep 2
    shot "$w" installing
    kill "$pid" 2>/dev/null
    "$wine" taskkill /f /im shots.exe >/dev/null 2>&1
    wait_for 30 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^演示游戏\$')\" ]"
    reset_install
    start shots --install-ui 1
    w=$(wait_window "演示游戏") && shot "$w" sdk_start
    "$wine" taskkill /f /im shots.exe >/dev/null 2>&1
    wait_for 30 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^演示游戏\$')\" ]"
  done
  "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
  ls "$shots"
fi

echo "== $failures check(s) failed"
[ "$failures" -eq 0 ]
