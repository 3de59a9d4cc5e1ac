#!/usr/bin/env bash
# Shared-memory channel speed, side by side with pipes between the same processes in one run:
# one-way latency of a 1 KiB message (p50, p99) and messages per second from one sender to three
# receivers. See bench/ipc/ipc_bench.cc for what each line measures.
#
#   bench/ipc.sh [LATENCY_MESSAGES] [THROUGHPUT_MESSAGES]   (defaults 20000 and 200000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
. "$root/bench/build_programs.sh"
bench_build pelorin-ipc-bench
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/pelorin-ipc-bench" "${1:-20000}" "${2:-200000}"
