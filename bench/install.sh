#!/usr/bin/env bash
# A whole silent install against the plain tools, side by side in one run:
#   curl + 7z x   `curl` downloads the three archives over HTTPS from pelorin-backend, one after
#                 the other, then `7z x` extracts each into its own directory
#   installer     PelorinInstaller.exe (install_mode 2, --full-install 1 so that all three
#                 components are selected) in a fresh machine: catalog, download with
#                 MD5 checks, extraction, the three Setup.exe runs, registry and uninstall entry
# The catalog has three components (the demo's Pelorin, PelorinBox and PlexaRuntime archives, each
# with ≈100 MiB of payload added: random bytes and random words, about half compressible), ≈300 MiB
# of archives in all, served over loopback. Both sides write to the same disk and each run starts
# without the previous output. Prints hyperfine's table, the installer's peak RSS
# (/usr/bin/time -v) and the load average before and after, since the machine is shared.
#
#   bench/install.sh [RUNS] [MIB_PER_ARCHIVE]    (defaults 3 and 100; builds the programs it runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
runs=${1:-3}
mib=${2:-100}
. "$root/bench/build_programs.sh"
bench_build pelorin_installer pelorin-backend pelorin_peers pelorin-pack pelorin-reg
for tool in 7z curl hyperfine /usr/bin/time python3 jq; do
  command -v "$tool" >/dev/null || { echo "install.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-install-bench.XXXXXX")
backend=
cleanup() {
  [ -n "$backend" ] && kill "$backend" 2>/dev/null && wait "$backend" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The demo archives, then the same members plus a payload directory, repacked.
"$root/demo/build-archives.sh" "$bin" "$work/demo" >/dev/null
mkdir -p "$work/content"
for name in Pelorin PelorinBox PlexaRuntime; do
  stage=$work/stage/$name
  7z x -bso0 -bsp0 -y "-o$stage" "$work/demo/$name.7z"
  python3 - "$stage/payload" "$mib" "$name" <<'PY'
import os, random, sys
root, total, seed = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
rng = random.Random(seed)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
         for _ in range(5000)]
os.makedirs(root, exist_ok=True)
# Compressed size ≈ random part + a third of the text part: aim at `total` bytes of archive.
random_part, text_part = total // 2, total * 3 // 2
# One block of text per archive, written rotated: compressors with a dictionary far smaller
# than the block see no repeats, and the script does not spend minutes making words.
block = bytearray()
while len(block) < (16 << 20):
    block += (" ".join(rng.choices(words, k=20000)) + "\n").encode()
block = bytes(block[:16 << 20])
n = 0
for kind, size in (("bin", random_part), ("txt", text_part)):
    left = size
    while left > 0:
        chunk = min(left, 16 << 20)
        with open(os.path.join(root, f"part{n:03d}.{kind}"), "wb") as f:
            if kind == "bin":
                f.write(os.urandom(chunk))
            else:
                cut = rng.randrange(len(block))
                f.write((block[cut:] + block[:cut])[:chunk])
        left -= chunk
        n += 1
PY
  (cd "$stage" && 7z a -t7z -mx1 -bso0 -bsp0 "$work/content/$name.7z" -- *)
done
total=0
for f in "$work"/content/*.7z; do
  total=$((total + $(stat -c %s "$f")))
  echo "archive: $(basename "$f") $(( $(stat -c %s "$f") >> 20 )) MiB"
done
echo "catalog: 3 archives, $((total >> 20)) MiB"

"$bin/pelorin-backend" --port 0 --no-http --state-dir "$work/backend" --content "$work/content" \
  --scenario "$root/demo/scenario.json" >"$work/backend.ready" 2>"$work/backend.log" &
backend=$!
for _ in $(seq 300); do [ -s "$work/backend.ready" ] && break; sleep 0.1; done
ready=$(head -n 1 "$work/backend.ready")
[ -n "$ready" ] || { echo "install.sh: pelorin-backend did not start" >&2; cat "$work/backend.log" >&2; exit 1; }
port=$(jq -r .https_port <<<"$ready")
ca=$(jq -r .ca_file <<<"$ready")
export PELORIN_CA_FILE=$ca PELORIN_API_HOST=127.0.0.1:$port PELORIN_MACHINE=$work/machine
export PELORIN_ANALYTICS_HOST=127.0.0.1:$(jq -r .analytics_port <<<"$ready")
# The back-end hashes a file on its first request; do that before anything is timed.
for name in Pelorin PelorinBox PlexaRuntime; do
  curl -sfI --cacert "$ca" "https://127.0.0.1:$port/files/$name.7z" >/dev/null
done

cat >"$work/config.json" <<'JSON'
{"channel_id": 2300200001, "version": "3.1.0.8", "install_mode": 2, "pullup_type": 0}
JSON
"$bin/pelorin-pack" --config "$work/config.json" --out "$work/PelorinInstaller.exe" \
  --in "$bin/PelorinInstaller.exe"

cat >"$work/plain.sh" <<SH
set -e
for name in Pelorin PelorinBox PlexaRuntime; do
  curl -sf --cacert "$ca" -o "$work/plain/\$name.7z" "https://127.0.0.1:$port/files/\$name.7z"
done
for name in Pelorin PelorinBox PlexaRuntime; do
  7z x -bso0 -bsp0 -y "-o$work/plain/\$name" "$work/plain/\$name.7z"
done
SH
cat >"$work/installer.sh" <<SH
"$work/PelorinInstaller.exe" --full-install 1; code=\$?
[ \$code -eq 0 ] || { echo "installer exit code \$code" >&2; exit 1; }
SH

hyperfine --runs "$runs" \
  --prepare "rm -rf $work/plain; mkdir -p $work/plain; sync" \
  --prepare "rm -rf $work/machine; sync" \
  -n "curl + 7z x" "bash $work/plain.sh" -n installer "bash $work/installer.sh"

# The install is complete and extracted the same bytes as 7z x.
for name in Pelorin PelorinBox PlexaRuntime; do
  diff -r "$work/plain/$name" "$work/machine/drives/c/PelorinData/Component/$name" >/dev/null ||
    { echo "install.sh: $name extracted differently" >&2; exit 1; }
done
PELORIN_MACHINE=$work/machine "$bin/pelorin-reg" query \
  'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pelorin' | grep -q Quorva ||
  { echo "install.sh: no uninstall entry after the install" >&2; exit 1; }
echo "outputs: identical extraction, product registered"

rm -rf "$work/machine"
rss=$(/usr/bin/time -v "$work/PelorinInstaller.exe" --full-install 1 2>&1 >/dev/null |
  awk '/Maximum resident set size/ {printf "%.1f", $6 / 1024}')
echo "peak RSS: installer $rss MiB"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
