#!/usr/bin/env bash
# Peak memory of one diagnosis package over ≈200 MiB of logs, side by side in one run:
#   7z a + curl -F   the peer: `7z a` of the same log files, then `curl -F file=@archive` to the
#                    same upload endpoint
#   pelorin          pelorin-diagnosis-bench: CollectDiagnosis + UploadDiagnosis (copy into the
#                    staging folder, pack with our 7z layer, stream the multipart upload)
# Both upload over HTTPS to one pelorin-backend on loopback. The logs are text of random words
# (log-like, compresses several times) in the sources the collector reads. Prints each tool's
# wall time and peak RSS (/usr/bin/time -v) and the load average, since the machine is shared.
#
#   bench/diagnosis.sh [SIZE_MIB]     (default 200; builds the programs it runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
size_mib=${1:-200}
. "$root/bench/build_programs.sh"
bench_build pelorin-diagnosis-bench pelorin-backend
engine=${PELORIN_7Z_LIBRARY:-/usr/lib/p7zip/7z.so}
for program in pelorin-diagnosis-bench pelorin-backend; do
  [ -x "$bin/$program" ] || { echo "diagnosis.sh: $bin/$program is missing" >&2; exit 1; }
done
for tool in 7z curl jq /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "diagnosis.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-diagnosis-bench.XXXXXX")
backend_pid=
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export PELORIN_MACHINE=$work/machine
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The machine: created by a first run with nothing to gather (not measured).
"$bin/pelorin-diagnosis-bench" >/dev/null 2>&1 || true
c=$PELORIN_MACHINE/drives/c
user=$(jq -r .user "$PELORIN_MACHINE/machine.json")
temp=$c/Users/$user/AppData/Local/Temp
mkdir -p "$temp/Veltrix/Pelorin/install-resources"
cp "$engine" "$temp/Veltrix/Pelorin/install-resources/7za.dll"

# ≈SIZE_MIB of logs: the data folder's app logs, the box's logs and the temp sources.
python3 - "$c/PelorinData/app/logs" "$temp/AndroidEmulator" "$size_mib" <<'PY'
import os, random, sys
dirs, total = sys.argv[1:3], int(sys.argv[3]) << 20
rng = random.Random(7)
for d in dirs:
    os.makedirs(d, exist_ok=True)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
         for _ in range(5000)]
written, n = 0, 0
while written < total:
    size = min(total - written, rng.choice([256 << 10, 2 << 20, 8 << 20, 24 << 20]))
    path = os.path.join(dirs[n % 2], f"part{n % 4}", f"run{n:03d}.log")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            line = (f"[{n}:{left}] " + " ".join(rng.choices(words, k=4000)) + "\n").encode()
            f.write(line[:left])
            left -= len(line[:left])
    written += size
    n += 1
print(f"logs: {n} files, {written >> 20} MiB")
PY

"$bin/pelorin-backend" --port 0 --no-http --state-dir "$work/backend" --max-upload $((1 << 30)) \
  >"$work/backend.ready" 2>"$work/backend.log" &
backend_pid=$!
for _ in $(seq 300); do [ -s "$work/backend.ready" ] && break; sleep 0.1; done
ready=$(head -n 1 "$work/backend.ready")
[ -n "$ready" ] || { echo "diagnosis.sh: pelorin-backend did not start" >&2; cat "$work/backend.log" >&2; exit 1; }
port=$(jq -r .https_port <<<"$ready")
export PELORIN_CA_FILE=$(jq -r .ca_file <<<"$ready")
export PELORIN_API_HOST=127.0.0.1:$port

measure() {  # label command...: wall seconds and peak RSS
  local out
  out=$( { /usr/bin/time -v "${@:2}" >/dev/null; } 2>&1 ) ||
    { echo "diagnosis.sh: $1 failed:" >&2; echo "$out" | head -5 >&2; exit 1; }
  printf '%-18s wall %s  peak RSS %.1f MiB\n' "$1" \
    "$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' <<<"$out")" \
    "$(awk '/Maximum resident set size/ {print $6 / 1024}' <<<"$out")"
}

# The peer: the same logs packed by 7z, uploaded by curl, the archive deleted.
cat >"$work/peer.sh" <<PEER
#!/usr/bin/env bash
set -e
cd "$c/PelorinData/app/logs"
7z a -bd -y "$work/peer.7z" . "$temp/AndroidEmulator" >/dev/null
curl -sS --fail --cacert "$PELORIN_CA_FILE" -F "file=@$work/peer.7z;filename=data" \
  "https://127.0.0.1:$port/upload/callback_log?remote_path=peer/diagnosis.7z" >/dev/null
rm -f "$work/peer.7z"
PEER
chmod +x "$work/peer.sh"
measure "7z a + curl -F" "$work/peer.sh"
measure "pelorin" "$bin/pelorin-diagnosis-bench"

jq -r 'select(.path == "/upload/callback_log") | "uploaded \(.params.remote_path): \(.upload.size / 1048576 * 10 | floor / 10) MiB, status \(.status)"' \
  "$work/backend/journal.jsonl" 2>/dev/null || true
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
