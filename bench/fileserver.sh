#!/usr/bin/env bash
# File-server speed: pelorin-backend's plain-HTTP port against nginx, serving the same file on
# loopback to curl, in one run. Prints each fetch and the medians; the back-end should reach at
# least half of nginx's rate.
# Usage: bench/fileserver.sh            (PELORIN_BENCH_MB=1024 size, PELORIN_BENCH_ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELORIN_BUILD_DIR:-$root/build}
size_mb=${PELORIN_BENCH_MB:-1024}
rounds=${PELORIN_BENCH_ROUNDS:-3}

backend=$build/bin/pelorin-backend
. "$root/bench/build_programs.sh"
bench_build pelorin-backend
for tool in nginx curl; do
  command -v "$tool" >/dev/null || apt-get install -y "$tool" >/dev/null
done
nginx_bin=$(command -v nginx)

work=$(mktemp -d)
# nginx's worker runs as an unprivileged user: everything it serves must be world-readable.
chmod 755 "$work"
mkdir -p "$work/content" "$work/state"
backend_pid=
cleanup() {
  [[ -n $backend_pid ]] && kill "$backend_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "writing a ${size_mb} MiB file..."
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/content/big.bin"
chmod 644 "$work/content/big.bin"

"$backend" --port 0 --state-dir "$work/state" --content "$work/content" >"$work/ready" 2>"$work/backend.log" &
backend_pid=$!
for _ in $(seq 200); do [[ -s $work/ready ]] && break; sleep 0.05; done
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$work/ready")
[[ -n $http_port ]] || { echo "pelorin-backend did not start:" >&2; cat "$work/backend.log" >&2; exit 1; }

nginx_port=
for p in $(seq 18080 18280); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then nginx_port=$p; break; fi
done
sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$nginx_port|g" "$root/bench/fileserver/nginx.conf.in" >"$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
for _ in $(seq 100); do [[ -s $work/nginx.pid ]] && break; sleep 0.05; done

backend_url=http://127.0.0.1:$http_port/files/big.bin
nginx_url=http://127.0.0.1:$nginx_port/big.bin
# Warm-up: page cache for both, and the back-end's Content-MD5 of the file (hashed once).
curl -sf -o /dev/null "$backend_url"
curl -sf -o /dev/null "$nginx_url"

fetch() {  # prints seconds for one full fetch, fails on a short or broken transfer
  local out
  out=$(curl -sf -o /dev/null -w '%{time_total} %{size_download}' "$1")
  [[ ${out#* } == $((size_mb * 1024 * 1024)) ]] || { echo "short transfer from $1: $out" >&2; exit 1; }
  echo "${out% *}"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

backend_times=() nginx_times=()
for round in $(seq "$rounds"); do
  b=$(fetch "$backend_url"); n=$(fetch "$nginx_url")
  backend_times+=("$b"); nginx_times+=("$n")
  printf 'round %d: pelorin-backend %.3f s, nginx %.3f s\n' "$round" "$b" "$n"
done
bm=$(median "${backend_times[@]}"); nm=$(median "${nginx_times[@]}")
awk -v b="$bm" -v n="$nm" -v mb="$size_mb" 'BEGIN {
  printf "median over %d MiB: pelorin-backend %.3f s (%.0f MiB/s), nginx %.3f s (%.0f MiB/s), ratio %.2f\n",
         mb, b, mb / b, n, mb / n, n / b
  if (n / b < 0.5) { print "pelorin-backend is below half of nginx"; exit 1 }
}'
