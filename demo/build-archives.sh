#!/usr/bin/env bash
# Builds the demo's component archives from the built peer stand-ins, with the 7-Zip command line:
#   Pelorin.7z      (type 1) Setup.exe + setup.json, PelorinLauncher.exe, Uninstall.exe,
#                   resources/icon/apk.ico (the files the installer checks after extraction), and
#                   PelorinStore.exe + Pelorin.exe, which the setup places in the versioned
#                   application directory so that the product counts as installed.
#   PelorinBox.7z   (type 2) a box runtime payload.
#   PlexaRuntime.7z (type 4) a runtime payload.
# Usage: demo/build-archives.sh [BIN_DIR] [OUT_DIR]
#   BIN_DIR  where the built programs are (default $PELORIN_BUILD_DIR/bin, else build/bin)
#   OUT_DIR  content directory for pelorin-backend (default $PELORIN_BUILD_DIR/demo/content)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELORIN_BUILD_DIR:-$root/build}
bin=$(cd "${1:-$build/bin}" && pwd)
out=${2:-$build/demo/content}
mkdir -p "$out"
out=$(cd "$out" && pwd)

for program in Setup.exe PelorinStore.exe PelorinLauncher.exe Uninstall.exe; do
  [[ -x $bin/$program ]] || { echo "missing $bin/$program: build the peers first (target pelorin_peers)" >&2; exit 1; }
done
command -v 7z >/dev/null || { echo "7z not found: apt-get install p7zip-full" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

version=2.1.0.5

# A 1x1 32-bit icon: ICONDIR, one ICONDIRENTRY (48 bytes at offset 22), BITMAPINFOHEADER of
# double height, one BGRA pixel and one padded row of AND mask.
write_icon() {
  printf '\x00\x00\x01\x00\x01\x00' >"$1"
  printf '\x01\x01\x00\x00\x01\x00\x20\x00\x30\x00\x00\x00\x16\x00\x00\x00' >>"$1"
  printf '\x28\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x20\x00' >>"$1"
  printf '\x00%.0s' $(seq 24) >>"$1"
  printf '\x80\x50\x20\xff\x00\x00\x00\x00' >>"$1"
}

pelorin=$stage/Pelorin
mkdir -p "$pelorin/resources/icon"
cp "$bin/Setup.exe" "$bin/PelorinStore.exe" "$bin/PelorinLauncher.exe" "$bin/Uninstall.exe" "$pelorin/"
# The main program is not needed at install time; the launcher stand-in fills its place.
cp "$bin/PelorinLauncher.exe" "$pelorin/Pelorin.exe"
write_icon "$pelorin/resources/icon/apk.ico"
cat >"$pelorin/setup.json" <<JSON
{
  "type": 1,
  "version": "$version",
  "files": [
    {"to": "{version_dir}\\\\PelorinStore.exe", "from": "PelorinStore.exe"},
    {"to": "{version_dir}\\\\Pelorin.exe", "from": "Pelorin.exe"},
    {"to": "{component_dir}\\\\PelorinLauncher.exe", "from": "PelorinLauncher.exe"},
    {"to": "{component_dir}\\\\Uninstall.exe", "from": "Uninstall.exe"},
    {"to": "{component_dir}\\\\resources\\\\icon\\\\apk.ico", "from": "resources/icon/apk.ico"}
  ]
}
JSON

box=$stage/PelorinBox
mkdir -p "$box"
cp "$bin/Setup.exe" "$box/"
printf 'demo box runtime %s\n' "$version" >"$box/runtime.txt"
cat >"$box/setup.json" <<JSON
{
  "type": 2,
  "version": "5.0.0.1",
  "files": [{"to": "{component_dir}\\\\runtime.txt", "from": "runtime.txt"}]
}
JSON

plexa=$stage/PlexaRuntime
mkdir -p "$plexa"
cp "$bin/Setup.exe" "$plexa/"
printf 'demo plexa runtime\n' >"$plexa/plexa.txt"
cat >"$plexa/setup.json" <<JSON
{
  "type": 4,
  "version": "3.2.0.0",
  "files": [{"to": "{version_dir}\\\\plexa.txt", "from": "plexa.txt"}]
}
JSON

# Debug information would make up most of each archive. PELORIN_STRIP names the strip of the
# programs' target (the Windows build's peers want MinGW's).
strip=${PELORIN_STRIP:-strip}
if command -v "$strip" >/dev/null; then
  find "$stage" -name '*.exe' -exec "$strip" --strip-unneeded {} +
fi

for name in Pelorin PelorinBox PlexaRuntime; do
  rm -f "$out/$name.7z"
  # Members at the archive's root: the installer extracts each archive into its own directory.
  (cd "$stage/$name" && 7z a -t7z -mx=5 -bso0 -bsp0 "$out/$name.7z" -- *)
  echo "$out/$name.7z"
done
