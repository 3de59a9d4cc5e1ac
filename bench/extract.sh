#!/usr/bin/env bash
# Extraction of a ≈500 MiB 7z archive, side by side in one run:
#   7z        `7z x` of the archive (the 7z program over the same engine library)
#   pelorin   pelorin-extract-bench: our 7z layer (archive::SevenZip::Extract) through a machine
# The data is compressible but not trivial: files of random bytes and files of random words, in
# a few directories (about half of it compresses ~3:1, the rest not at all). Both extract into a
# fresh directory on the same disk; each run starts without the previous output. Prints
# hyperfine's table (wall time, user and system CPU) and each tool's peak RSS (/usr/bin/time -v),
# with the load average before and after, since the machine is shared.
#
#   bench/extract.sh [RUNS] [SIZE_MIB]      (defaults 3 and 500; builds the program it runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
runs=${1:-3}
size_mib=${2:-500}
engine=${PELORIN_7Z_LIBRARY:-/usr/lib/p7zip/7z.so}
. "$root/bench/build_programs.sh"
bench_build pelorin-extract-bench
bench=$bin/pelorin-extract-bench
[ -x "$bench" ] || { echo "extract.sh: $bench is missing; build pelorin-extract-bench" >&2; exit 1; }
[ -f "$engine" ] || { echo "extract.sh: no engine library at $engine (p7zip-full)" >&2; exit 1; }
for tool in 7z hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "extract.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PELORIN_MACHINE=$work/machine

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/data" "$size_mib" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
         for _ in range(5000)]
written, n = 0, 0
while written < total:
    size = min(total - written, rng.choice([64 << 10, 1 << 20, 3 << 20, 8 << 20, 24 << 20]))
    path = os.path.join(root, f"dir{n % 7}", f"sub{n % 3}", f"file{n:04d}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if n % 2 == 0:
            f.write(os.urandom(size))
        else:
            text = bytearray()
            while len(text) < size:
                text += (" ".join(rng.choices(words, k=20000)) + "\n").encode()
            f.write(text[:size])
    written += size
    n += 1
print(f"data: {n} files, {written >> 20} MiB")
PY
(cd "$work/data" && 7z a -bd -mx1 "$work/bench.7z" . >/dev/null)
echo "archive: $(( $(stat -c %s "$work/bench.7z") >> 20 )) MiB (LZMA2, 7z a -mx1)"
# The first run creates the machine; it is not measured.
"$bench" "$engine" "$work/bench.7z" "$work/out-pelorin"

seven="7z x -bd -y -o$work/out-7z $work/bench.7z"
ours="$bench $engine $work/bench.7z $work/out-pelorin"
# One --prepare per command, in command order: each run starts without its own previous output,
# and the last outputs of both stay for the comparison below.
hyperfine --runs "$runs" --prepare "rm -rf $work/out-7z; sync" \
  --prepare "rm -rf $work/out-pelorin; sync" -n "7z x" "$seven" -n pelorin "$ours"
diff -r "$work/out-7z" "$work/out-pelorin" >/dev/null && echo "outputs: identical" ||
  { echo "extract.sh: the two outputs differ" >&2; exit 1; }

rss() {  # command...: peak resident set size in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ {printf "%.1f", $6 / 1024}'
}
rm -rf "$work/out-7z" "$work/out-pelorin"
# shellcheck disable=SC2086
echo "peak RSS: 7z x $(rss $seven) MiB, pelorin $(rss $ours) MiB"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
