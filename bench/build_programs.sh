# Sourced by the benchmark scripts: bench_build TARGET... builds those targets into the build
# directory (configuring it when it is not yet), since the benchmark programs are not part of a
# plain scripts/build. Needs $root (the repository) and honours PELORIN_BUILD_DIR and PELORIN_JOBS.
bench_build() {
  local build=${PELORIN_BUILD_DIR:-$root/build}
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "${PELORIN_JOBS:-$(nproc)}" --target "$@" >/dev/null
}
