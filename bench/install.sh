#!/usr/bin/env bash
# A whole silent install against the plain tools, side by side in one run, twice:
#   1. loopback, unthrottled
#        curl + 7z x    `curl` downloads the three archives over HTTPS from pelorin-backend, one
#                       after the other, then `7z x` extracts each into its own directory
#        installer      PelorinInstaller.exe (install_mode 2, --full-install 1 so that all three
#                       components are selected) in a fresh machine: catalog, download with MD5
#                       checks, extraction, the three Setup.exe runs, registry and uninstall entry
#   2. every connection limited to RATE MiB/s by the back-end's `rate` fault, CONNECTIONS
#      connections on both sides
#        aria2c + 7z x  `aria2c -x CONNECTIONS -s CONNECTIONS` downloads the three archives one
#                       after the other, then `7z x` extracts each
#        installer      as above, in a machine whose machine.json gives it CONNECTIONS hardware
#                       threads, so that its downloader opens as many connections as aria2c
# The catalog has three components (the demo's Pelorin, PelorinBox and PlexaRuntime archives, each
# with ≈100 MiB of payload added: random bytes and random words, about half compressible), ≈300 MiB
# of archives in all, served over loopback. Both sides write to the same disk and each run starts
# without the previous output. With PELORIN_BENCH_BASELINE naming another PelorinInstaller.exe (an
# earlier build), it runs as a third command of both tables, so a change is measured before and
# after in the same run. The commands of a table take turns, one run each per round, so that a
# change of the shared machine's load weighs on all of them alike; each table gives the median
# wall time and CPU time (user + system) of RUNS runs and the ratio to the peer. Then the
# installers' peak RSS (/usr/bin/time -v) and the load average before and after.
#
#   bench/install.sh [RUNS] [MIB_PER_ARCHIVE] [RATE_MIB] [CONNECTIONS]
#     (defaults 3, 100, 20 and 8; builds the programs it runs; installs aria2 when it is missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
runs=${1:-3}
mib=${2:-100}
rate_mib=${3:-20}
connections=${4:-8}
baseline=${PELORIN_BENCH_BASELINE:-}
. "$root/bench/build_programs.sh"
bench_build pelorin_installer pelorin-backend pelorin_peers pelorin-pack pelorin-reg
if ! command -v aria2c >/dev/null; then
  echo "installing aria2" >&2
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq aria2 >/dev/null
fi
for tool in 7z curl aria2c /usr/bin/time python3 jq; do
  command -v "$tool" >/dev/null || { echo "install.sh: $tool is missing" >&2; exit 1; }
done
[ -z "$baseline" ] || [ -x "$baseline" ] ||
  { echo "install.sh: PELORIN_BENCH_BASELINE is not a program: $baseline" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-install-bench.XXXXXX")
backends=()
cleanup() {
  for pid in "${backends[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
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

# Two back-ends over the same content: one unthrottled, one whose file server holds every
# connection to the rate.
jq --argjson rate $((rate_mib << 20)) '.faults = {"*": {"rate": $rate}}' "$root/demo/scenario.json" \
  >"$work/scenario-throttled.json"
start_backend() {  # NAME SCENARIO: starts it, sets $ready to its readiness line
  "$bin/pelorin-backend" --port 0 --no-http --state-dir "$work/backend-$1" --content "$work/content" \
    --scenario "$2" >"$work/backend-$1.ready" 2>"$work/backend-$1.log" &
  backends+=($!)
  for _ in $(seq 300); do [ -s "$work/backend-$1.ready" ] && break; sleep 0.1; done
  ready=$(head -n 1 "$work/backend-$1.ready")
  [ -n "$ready" ] || { echo "install.sh: pelorin-backend did not start" >&2; cat "$work/backend-$1.log" >&2; exit 1; }
}
start_backend fast "$root/demo/scenario.json"
port=$(jq -r .https_port <<<"$ready")
ca=$(jq -r .ca_file <<<"$ready")
analytics=127.0.0.1:$(jq -r .analytics_port <<<"$ready")
start_backend slow "$work/scenario-throttled.json"
slow_port=$(jq -r .https_port <<<"$ready")
slow_ca=$(jq -r .ca_file <<<"$ready")
export PELORIN_ANALYTICS_HOST=$analytics
# Each back-end hashes a file on its first request; do that before anything is timed.
for name in Pelorin PelorinBox PlexaRuntime; do
  curl -sfI --cacert "$ca" "https://127.0.0.1:$port/files/$name.7z" >/dev/null
  curl -sfI --cacert "$slow_ca" "https://127.0.0.1:$slow_port/files/$name.7z" >/dev/null
done

cat >"$work/config.json" <<'JSON'
{"channel_id": 2300200001, "version": "3.1.0.8", "install_mode": 2, "pullup_type": 0}
JSON
"$bin/pelorin-pack" --config "$work/config.json" --out "$work/PelorinInstaller.exe" \
  --in "$bin/PelorinInstaller.exe"
[ -z "$baseline" ] || "$bin/pelorin-pack" --config "$work/config.json" \
  --out "$work/PelorinInstallerBaseline.exe" --in "$baseline"

cat >"$work/plain.sh" <<SH
set -e
for name in Pelorin PelorinBox PlexaRuntime; do
  curl -sf --cacert "$ca" -o "$work/plain/\$name.7z" "https://127.0.0.1:$port/files/\$name.7z"
done
for name in Pelorin PelorinBox PlexaRuntime; do
  7z x -bso0 -bsp0 -y "-o$work/plain/\$name" "$work/plain/\$name.7z"
done
SH
cat >"$work/aria2.sh" <<SH
set -e
for name in Pelorin PelorinBox PlexaRuntime; do
  aria2c -q -x $connections -s $connections -k 1M --file-allocation=none --ca-certificate="$slow_ca" \
    -d "$work/plain" -o "\$name.7z" "https://127.0.0.1:$slow_port/files/\$name.7z"
done
for name in Pelorin PelorinBox PlexaRuntime; do
  7z x -bso0 -bsp0 -y "-o$work/plain/\$name" "$work/plain/\$name.7z"
done
SH
# installer.sh EXE MACHINE API_PORT CA: one silent install in that machine.
cat >"$work/installer.sh" <<'SH'
PELORIN_MACHINE=$2 PELORIN_API_HOST=127.0.0.1:$3 PELORIN_CA_FILE=$4 "$1" --full-install 1; code=$?
[ $code -eq 0 ] || { echo "installer exit code $code" >&2; exit 1; }
SH
# A fresh machine; for the throttled runs it has as many hardware threads as aria2c connections.
fresh_fast="rm -rf $work/machine; sync"
fresh_slow="rm -rf $work/machine; mkdir -p $work/machine; echo '{\"cpu\": {\"threads\": $connections}}' >$work/machine/machine.json; sync"
fresh_plain="rm -rf $work/plain; mkdir -p $work/plain; sync"

run_table() {  # TITLE PEER_NAME PEER_SCRIPT PREPARE API_PORT CA
  local names=("$2" installer) scripts=("bash $3"
    "bash $work/installer.sh $work/PelorinInstaller.exe $work/machine $5 $6")
  local prepares=("$fresh_plain" "$4")
  if [ -n "$baseline" ]; then
    names+=("installer (baseline)")
    scripts+=("bash $work/installer.sh $work/PelorinInstallerBaseline.exe $work/machine $5 $6")
    prepares+=("$4")
  fi
  echo
  echo "== $1"
  : >"$work/times"
  for round in $(seq "$runs"); do
    for i in "${!names[@]}"; do
      bash -c "${prepares[$i]}"
      /usr/bin/time -f "$i %e %U %S" -o "$work/time.one" bash -c "${scripts[$i]}" >/dev/null ||
        { echo "install.sh: ${names[$i]} failed" >&2; exit 1; }
      cat "$work/time.one" >>"$work/times"
    done
  done
  python3 - "$work/times" "${names[@]}" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
names = sys.argv[2:]
wall = {i: [float(r[1]) for r in rows if int(r[0]) == i] for i in range(len(names))}
cpu = {i: [float(r[2]) + float(r[3]) for r in rows if int(r[0]) == i] for i in range(len(names))}
peer = statistics.median(wall[0])
print(f"{'command':<24} {'median wall':>12} {'min':>8} {'max':>8} {'median CPU':>11} {'wall / peer':>12}")
for i, name in enumerate(names):
    w = statistics.median(wall[i])
    print(f"{name:<24} {w:>10.2f} s {min(wall[i]):>6.2f} s {max(wall[i]):>6.2f} s "
          f"{statistics.median(cpu[i]):>9.2f} s {w / peer:>11.2f}x")
PY
  # The install is complete and extracted the same bytes as 7z x.
  for name in Pelorin PelorinBox PlexaRuntime; do
    diff -r "$work/plain/$name" "$work/machine/drives/c/PelorinData/Component/$name" >/dev/null ||
      { echo "install.sh: $name extracted differently" >&2; exit 1; }
  done
  PELORIN_MACHINE=$work/machine "$bin/pelorin-reg" query \
    'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Pelorin' | grep -q Quorva ||
    { echo "install.sh: no uninstall entry after the install" >&2; exit 1; }
  echo "outputs: identical extraction, product registered"
}

peak_rss() {  # EXE PREPARE API_PORT CA: the installer's peak RSS in MiB
  bash -c "$2"
  /usr/bin/time -v bash "$work/installer.sh" "$1" "$work/machine" "$3" "$4" 2>&1 >/dev/null |
    awk '/Maximum resident set size/ {printf "%.1f", $6 / 1024}'
}

run_table "loopback, unthrottled" "curl + 7z x" "$work/plain.sh" "$fresh_fast" "$port" "$ca"
run_table "throttled: $rate_mib MiB/s per connection, $connections connections" \
  "aria2c -x$connections + 7z x" "$work/aria2.sh" "$fresh_slow" "$slow_port" "$slow_ca"

echo
echo "peak RSS, unthrottled: installer $(peak_rss "$work/PelorinInstaller.exe" "$fresh_fast" "$port" "$ca") MiB"
echo "peak RSS, throttled: installer $(peak_rss "$work/PelorinInstaller.exe" "$fresh_slow" "$slow_port" "$slow_ca") MiB"
if [ -n "$baseline" ]; then
  echo "peak RSS, unthrottled: installer (baseline) $(peak_rss "$work/PelorinInstallerBaseline.exe" "$fresh_fast" "$port" "$ca") MiB"
  echo "peak RSS, throttled: installer (baseline) $(peak_rss "$work/PelorinInstallerBaseline.exe" "$fresh_slow" "$slow_port" "$slow_ca") MiB"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
