#!/usr/bin/env bash
# Start-up time of the installer, side by side with /bin/true in one run:
#   true       /bin/true (the cost of starting any process here)
#   startup    pelorin-startup-probe: process start to the end of Initialize, then exit
#   installer  PelorinInstaller.exe whole: Initialize, then the window front-end, which without a
#              display stops at once (exit code 102, counted as a normal end here), Uninitialize
# Each in a fresh machine of its own, no network. Prints the median wall time of many runs per
# command, and (with hyperfine) the mean CPU time, which a busy machine disturbs far less.
#
#   bench/startup.sh [RUNS]        (default 100; builds what it runs)
#
# With PELORIN_BASELINE_BUILD naming another build directory of the tree (an older commit, built
# with its own scripts/build or bench script), its startup and installer run in the same
# hyperfine run as "startup-base" and "installer-base", for before/after figures.
#
# Uses hyperfine when installed (scripts/packages.txt lists it), else a plain timing loop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
runs=${1:-100}
. "$root/bench/build_programs.sh"
bench_build pelorin-startup-probe pelorin_installer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe="env PELORIN_MACHINE=$work/probe $bin/pelorin-startup-probe --disable-self-update 1"
installer="env PELORIN_MACHINE=$work/installer $bin/PelorinInstaller.exe --disable-self-update 1"
baseline="env PELORIN_MACHINE=$work/true /bin/true"
# The first run creates each machine; it is not measured.
$probe >/dev/null; $installer >/dev/null 2>&1 || [ $? -eq 102 ]
names=(true startup installer)
commands=("$baseline" "$probe" "$installer")
if [ -n "${PELORIN_BASELINE_BUILD:-}" ]; then
  base=$PELORIN_BASELINE_BUILD/bin
  for program in pelorin-startup-probe PelorinInstaller.exe; do
    [ -x "$base/$program" ] || { echo "no $base/$program: build the baseline first" >&2; exit 2; }
  done
  base_probe="env PELORIN_MACHINE=$work/probe-base $base/pelorin-startup-probe --disable-self-update 1"
  base_installer="env PELORIN_MACHINE=$work/installer-base $base/PelorinInstaller.exe --disable-self-update 1"
  $base_probe >/dev/null; $base_installer >/dev/null 2>&1 || [ $? -eq 102 ]
  names+=(startup-base installer-base)
  commands+=("$base_probe" "$base_installer")
fi

if command -v hyperfine >/dev/null; then
  named=()
  for i in "${!names[@]}"; do named+=(-n "${names[$i]}" "${commands[$i]}"); done
  hyperfine -N -i --warmup 5 --runs "$runs" --export-json "$work/result.json" "${named[@]}" \
    >/dev/null 2>&1
  python3 - "$work/result.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    cpu = (r["user"] + r["system"]) * 1000
    print(f'{r["command"]:<14} median {r["median"]*1000:7.2f} ms   min {r["min"]*1000:7.2f} ms'
          f'   max {r["max"]*1000:7.2f} ms   cpu (user+sys) {cpu:6.2f} ms   ({len(r["times"])} runs)')
PY
else
  median() {  # command...: median wall time in ms over $runs runs
    local times=() start end
    for ((i = 0; i < runs; i++)); do
      start=$(date +%s%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s%N)
      times+=($(( (end - start) / 1000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
  }
  for i in "${!names[@]}"; do
    # shellcheck disable=SC2086
    printf '%-14s median %7s ms   (%d runs, timing loop)\n' "${names[$i]}" "$(median ${commands[$i]})" "$runs"
  done
fi
