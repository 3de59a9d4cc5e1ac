#!/usr/bin/env bash
# The downloader side by side with its peers, in one run, on the same 1 GiB file served by one
# nginx over loopback:
#   1. unthrottled, one connection: pelorin-fetch --threads 1 against curl;
#   2. every connection limited to 20 MiB/s, eight connections: pelorin-fetch --threads 8 against
#      aria2c -x8 -s8 -k10M and axel -n 8. nginx's limit_rate applies to each request, not each
#      connection, so 1 GiB / (8 x 20 MiB/s) = 6.4 s is the reference time of eight requests at
#      once, not a ceiling: a client with more requests in flight could beat it.
# Each command runs RUNS times (default 3); the table shows medians of wall time, CPU time
# (user + system) and peak resident memory, then the ratios the downloader is judged by.
#
#   bench/download.sh [RUNS]        PELORIN_BUILD_DIR selects the build (default build/)
#
# Installs aria2, axel and nginx with apt-get when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PELORIN_BUILD_DIR:-$root/build}/bin
runs=${1:-3}
fetch=$bin/pelorin-fetch
. "$root/bench/build_programs.sh"
bench_build pelorin-fetch

missing=()
command -v aria2c >/dev/null || missing+=(aria2)
command -v axel >/dev/null || missing+=(axel)
command -v nginx >/dev/null && [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v curl >/dev/null || missing+=(curl)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

dir=$(mktemp -d "${TMPDIR:-/var/tmp}/pelorin-download-bench-XXXXXX")
chmod 755 "$dir"  # nginx's worker runs as an unprivileged user
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/out" "$dir/machine"
chmod 755 "$dir/www"
echo "making a 1 GiB file..." >&2
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$dir/www/file.bin"
chmod 644 "$dir/www/file.bin"
want_md5=$(md5sum < "$dir/www/file.bin" | cut -d' ' -f1)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fast_port=$(free_port)
slow_port=$(free_port)
sed -e "s|@DIR@|$dir|g" -e "s|@FAST_PORT@|$fast_port|g" -e "s|@SLOW_PORT@|$slow_port|g" \
  "$root/bench/download/nginx.conf.in" > "$dir/nginx.conf"
"$nginx_bin" -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$slow_port/file.bin" && break
  sleep 0.1
done
fast=http://127.0.0.1:$fast_port/file.bin
slow=http://127.0.0.1:$slow_port/file.bin
export PELORIN_MACHINE=$dir/machine

# run NAME COMMAND...: RUNS timed runs into $dir/out; appends "name wall cpu rss_kib" per run.
results=$dir/results
: > "$results"
run() {
  local name=$1
  shift
  for i in $(seq "$runs"); do
    rm -rf "$dir/out" && mkdir -p "$dir/out"
    sync
    /usr/bin/time -o "$dir/time" -f '%e %U %S %M' "$@" >/dev/null 2>&1 || true
    local t
    t=$(tail -1 "$dir/time")
    local got
    got=$(md5sum < "$dir/out/file.bin" 2>/dev/null | cut -d' ' -f1 || true)
    if [ "$got" != "$want_md5" ]; then
      echo "$name: run $i produced a wrong or missing file" >&2
      exit 1
    fi
    echo "$name $t" | awk '{printf "%s %.3f %.3f %d\n", $1, $2, $3 + $4, $5}' >> "$results"
    echo "  $name run $i: $(tail -1 "$results" | cut -d' ' -f2-)" >&2
  done
}

echo "1. unthrottled, one connection" >&2
run curl curl -s -o "$dir/out/file.bin" "$fast"
run fetch1 "$fetch" "$fast" "$dir/out/file.bin" --threads 1
echo "2. 20 MiB/s per connection, eight connections" >&2
run aria2c aria2c -q -x8 -s8 -k10M --allow-overwrite=true -d "$dir/out" -o file.bin "$slow"
run axel axel -q -n 8 -o "$dir/out/file.bin" "$slow"
run fetch8 "$fetch" "$slow" "$dir/out/file.bin" --threads 8

median() {  # median NAME FIELD
  awk -v n="$1" -v f="$2" '$1 == n {print $f}' "$results" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

echo
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each, medians"
printf '%-34s %9s %9s %10s\n' tool "wall s" "CPU s" "peak MiB"
for n in curl fetch1 aria2c axel fetch8; do
  case $n in
    curl) label="curl (1 connection)" ;;
    fetch1) label="pelorin-fetch --threads 1" ;;
    aria2c) label="aria2c -x8 -s8 -k10M (20 MiB/s)" ;;
    axel) label="axel -n 8 (20 MiB/s)" ;;
    fetch8) label="pelorin-fetch --threads 8 (20 MiB/s)" ;;
  esac
  printf '%-34s %9.3f %9.3f %10.1f\n' "$label" "$(median $n 2)" "$(median $n 3)" \
    "$(awk -v k="$(median $n 4)" 'BEGIN {print k / 1024}')"
done
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "ratios (target in brackets):"
echo "  1 connection: wall vs curl $(ratio "$(median fetch1 2)" "$(median curl 2)") [<= 1.15]," \
  "CPU vs curl $(ratio "$(median fetch1 3)" "$(median curl 3)") [<= 1.15]"
echo "  8 connections: wall vs the 8-request reference 6.4 s $(ratio "$(median fetch8 2)" 6.4) [<= 1.05]," \
  "vs aria2c $(ratio "$(median fetch8 2)" "$(median aria2c 2)"), vs axel $(ratio "$(median fetch8 2)" "$(median axel 2)")"
echo "  8 connections: CPU vs aria2c $(ratio "$(median fetch8 3)" "$(median aria2c 3)") [<= 1]," \
  "peak memory $(awk -v k="$(median fetch8 4)" 'BEGIN {printf "%.1f", k / 1024}') MiB [<= 45]"
