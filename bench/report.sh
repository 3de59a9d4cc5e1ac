#!/usr/bin/env bash
# Analytics speed against pelorin-backend on loopback: ReportEvent latency (p50, p99), sustained
# events per second from ReportEvent to the back-end's journal with the CPU time per event, and
# side by side the same back-end fed pre-encoded frames by a bare sender. See
# bench/report/report_bench.cc for what each line measures.
#
#   bench/report.sh [LATENCY_EVENTS] [THROUGHPUT_EVENTS]   (defaults 2000 and 5000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
[ -x "$bin/pelorin-report-bench" ] || { echo "report.sh: $bin/pelorin-report-bench is missing; run scripts/build" >&2; exit 1; }
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/pelorin-report-bench" "${1:-2000}" "${2:-5000}"
