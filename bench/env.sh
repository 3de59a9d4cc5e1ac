#!/usr/bin/env bash
# The machine description (BuildEnvInfo) once its once-only facts are cached, side by side with
# one process start in the same run: a build must cost less than the process start it no longer
# makes.
#
#   bench/env.sh [BUILDS]   (default 20000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
. "$root/bench/build_programs.sh"
bench_build pelorin-env-bench
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/pelorin-env-bench" "${1:-20000}"
