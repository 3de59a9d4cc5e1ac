#!/usr/bin/env bash
# Analytics speed against pelorin-backend on loopback: ReportEvent latency (p50, p99), sustained
# events per second from ReportEvent to the back-end's journal with the CPU time per event, and
# side by side the same back-end fed pre-encoded frames by a bare sender. See
# bench/report/report_bench.cc for what each line measures.
#
#   bench/report.sh [LATENCY_EVENTS] [THROUGHPUT_EVENTS]   (defaults 2000 and 5000)
#
# Recorded figures (defaults, median of 3 runs; the machine is shared, so each set carries the
# 1-minute load averages of its runs — with ~10 runnable threads on 2 cores, the p99 and the
# sustained rate mostly measure how long a woken thread waits for a core):
#
#                                 before              after
#   load average (1 min)          10.2 / 11.8 / 13.9  9.2 / 9.8 / 10.9
#   ReportEvent p50               1001 us             122 us
#   ReportEvent p99               17117 us            457 us
#   sustained, report to journal  112 events/s        1072 events/s
#   CPU per event (all threads)   1636 us             462 us
#   parameter map / frame encode  3000 / 90 us        11 / 107 us
#   bare sender (back-end alone)  406 frames/s        3903 frames/s
#
# Where the time went: about a dozen registry reads per event, each a fresh SQLite transaction
# (now answered from the registry store's cache); a 256 KiB zlib set-up and tear-down per frame on
# both sides, whose freed pages went back to the kernel (now one stream per thread); one thread
# started and ended per connection in the back-end, and one RSA decryption per frame (now
# lingering threads and a cache of opened session keys); an executable-path look-up per event in
# the security probe (now asked once); a disk sync for every batch of attempt results in the
# transport (now only for new events). The back-end alone now takes frames faster than the
# 2,000/s aim; the installer's side is bounded by its two uploads in flight (one connection per
# event, each result handed to the manager thread and the next upload back to a worker).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
[ -x "$bin/pelorin-report-bench" ] || { echo "report.sh: $bin/pelorin-report-bench is missing; run scripts/build" >&2; exit 1; }
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/pelorin-report-bench" "${1:-2000}" "${2:-5000}"
