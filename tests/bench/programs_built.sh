#!/usr/bin/env bash
# Every program a benchmark script starts from the build directory ("$bin/NAME") must be an output
# of the targets its bench_build line names: the scripts run on a build directory that holds only
# what they build themselves.
#   programs_built.sh BUILD_DIR SCRIPT...
set -euo pipefail
build=$1
shift
outputs_of() {  # the files a target brings, following phony targets
  local pending=("$@") seen=" " t
  while ((${#pending[@]})); do
    t=${pending[0]}
    pending=("${pending[@]:1}")
    [[ $seen == *" $t "* ]] && continue
    seen+="$t "
    echo "$t"
    local query
    query=$(ninja -C "$build" -t query "$t" 2>/dev/null) || continue
    if grep -qx '  input: phony' <<<"$query"; then
      mapfile -t more < <(sed -n '/^  input: phony$/,/^  outputs:$/p' <<<"$query" |
        sed -n 's/^    \(| \)\{0,1\}//p')
      pending+=("${more[@]}")
    fi
  done
}
status=0
for script in "$@"; do
  targets=$(sed -n 's/^bench_build //p' "$script")
  [ -n "$targets" ] || continue
  # shellcheck disable=SC2086
  built=$(outputs_of $targets | sed -n 's|^.*bin/||p')
  for program in $(grep -o '\$bin/[A-Za-z0-9_.-]*' "$script" | sed 's|\$bin/||' | sort -u); do
    grep -qxF "$program" <<<"$built" ||
      { echo "$(basename "$script") starts $program but its bench_build does not build it"; status=1; }
  done
done
exit $status
