#!/usr/bin/env bash
# The package check must catch a build that used a package the list does not bring in: the list
# without libqt6opengl6-dev (whose Qt6OpenGL config the Qt tools' config needs) must fail and name
# it, and the full list must pass. Usage: check_packages_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

grep -v '^\s*#' "$src/scripts/packages.txt" | sed 's/\blibqt6opengl6-dev\b//' > "$scratch/lacking.txt"
out=$("$src/scripts/check-packages" "$build" "$scratch/lacking.txt"); rc=$?
if [ $rc -ne 1 ] || ! grep -q '^  libqt6opengl6-dev ' <<<"$out"; then
  echo "a list without libqt6opengl6-dev was not refused (exit $rc):"; echo "$out"; exit 1
fi

out=$("$src/scripts/check-packages" "$build" "$src/scripts/packages.txt"); rc=$?
if [ $rc -ne 0 ]; then echo "the full list was refused (exit $rc):"; echo "$out"; exit 1; fi
echo "ok"
