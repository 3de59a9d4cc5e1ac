#!/usr/bin/env bash
# The configure-time check of the update key, case by case: which builds configure refuses, and
# whether PELORIN_UPDATE_KEY may replace the key at run time.
#   update_key_check.sh CMAKE MODULE
set -uo pipefail
cmake=$1
module=$2
status=0
# build type | key | allow | expected: "refused" or the environment setting
while IFS='|' read -r type key allow want; do
  out=$("$cmake" -DBUILD_TYPE="$type" -DKEY="$key" -DALLOW="$allow" -P "$module" 2>&1)
  rc=$?
  if [ "$want" = refused ]; then
    if [ $rc -eq 0 ] || ! grep -q "development update key" <<<"$out"; then
      echo "FAIL $type/$key/$allow: configure went on: $out"
      status=1
    fi
  elif [ $rc -ne 0 ] || ! grep -q "PELORIN_UPDATE_KEY_FROM_ENVIRONMENT=$want" <<<"$out"; then
    echo "FAIL $type/$key/$allow: expected environment $want: $out"
    status=1
  fi
done <<'CASES'
Release|development|OFF|refused
MinSizeRel|development||refused
release|development|OFF|refused
Release|development|ON|0
Release|publisher-key|OFF|0
MinSizeRel|publisher-key|OFF|0
RelWithDebInfo|development|OFF|1
Debug|development|OFF|1
|development|OFF|1
CASES
exit $status
