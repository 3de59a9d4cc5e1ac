#!/usr/bin/env bash
# Analytics speed against pelorin-backend on loopback: ReportEvent latency (p50, p99), sustained
# events per second from ReportEvent to the back-end's journal with the CPU time per event, and
# side by side the same back-end fed pre-encoded frames by a bare sender. See
# bench/report/report_bench.cc for what each line measures.
#
#   bench/report.sh [LATENCY_EVENTS] [THROUGHPUT_EVENTS]   (defaults 2000 and 5000)
#   PELORIN_BENCH_BACKEND_NICE=N runs the back-end at nice N (unset: the bench's own level).
#
# Recorded figures (defaults, median of 3 runs; the machine is shared, so each set carries the
# 1-minute load averages of its runs — the bench itself adds about 1.5 to it — and the p99 mostly
# measures how long a woken thread waits for a core).
#
# Latest sets. "before": the tree before the frame encoding left the reporting thread, machine
# otherwise idle. "lowest": that change with the transport's threads at the lowest priority, machine
# otherwise idle, with the back-end at the bench's level and at nice 10. "below normal": the
# current tree (the level chosen after six interleaved runs of both), measured while another
# engineer's full build kept two compilers running, with the back-end at both levels.
#
#                        before          lowest          lowest,       below normal    below normal,
#                                                        back-end +10  (busy machine)  back-end +10
#   load (1 min)         0.44/0.60/0.64  1.48/1.53/1.72  1.75/1.61/1.56 2.25/2.39/2.52 2.83/3.22/3.21
#   ReportEvent p50      86 us           23 us           21.5 us       25 us           25 us
#   ReportEvent p99      435 us          184 us          130 us        102 us          129 us
#   sustained            2116 events/s   2406 events/s   2576 events/s 1973 events/s   1642 events/s
#   CPU per event        440 us          313 us          316 us        331 us          378 us
#   parameter map        16.7 us         8.0 us          -             7.0 us          6.8 us
#   frame encoding       24 us (caller)  34 us (manager) -             21 us (manager) 37 us (manager)
#   bare sender          6178 frames/s   7544 frames/s   -             5878 frames/s   5744 frames/s
#
# The current tree again (below normal, back-end at the bench's level), machine otherwise idle
# (load 0.53/0.49/0.77): p50 17.9 us, p99 161 us (runs 189, 161, 152 us). Three runs back to back
# just after a build (load 1.83/1.78/2.12): p50 19.9 us, p99 233 us, 2586 events/s, 317 us CPU per
# event — on two cores the p99 follows the load.
#
# What the reporting thread did and why it waited (perf record on that thread, perf sched on the
# run): gzip of the ~2 KiB body was the largest single share (the level is fixed by the wire
# format), one random-generator call per log id about a tenth, and map nodes the rest; in a run
# of 2000 latency events (and 200 more) it was preempted 288 times: about 160 by the two upload
# workers and the manager (their result and task wake-ups), about 100 by the back-end. Now the
# frame is made on the manager thread just before the row is stored (the stored row holds the
# parameters, not the frame, so what is on disk and when is unchanged), log ids come from a
# per-thread 1 KiB draw of the generator, the map starts as a copy of the common map, and the
# manager and upload workers run below normal priority (after the queue is open). On the idle
# machine what remained of the p99 was mostly the back-end sharing the two cores (with it at nice
# 10 the p99 fell by another ~50 us; in use it is another machine); in the busy-machine sets the
# other engineer's compilers dominate and the back-end's level makes no visible difference. In the
# current tree's latency run the caller was preempted 118 times by the back-end's threads, 21 times
# by our own (now lower) transport threads and about 40 times by other processes.
#
# Earlier set (the first tuning, on a busier machine):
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
# Where the time went then: about a dozen registry reads per event, each a fresh SQLite transaction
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
. "$root/bench/build_programs.sh"
bench_build pelorin-report-bench pelorin-backend
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)${PELORIN_BENCH_BACKEND_NICE:+, back-end at nice $PELORIN_BENCH_BACKEND_NICE}"
"$bin/pelorin-report-bench" "${1:-2000}" "${2:-5000}"
