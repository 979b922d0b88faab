#!/usr/bin/env bash
# Runs every benchmark program of a build, pinned to two cores as the
# project's smallest machines have.
set -euo pipefail
build=${1:?build directory}
status=0
while read -r target; do
  [ -n "$target" ] || continue
  echo "=== $target"
  taskset -c 0,1 "$build/bin/$target" || { echo "$target failed"; status=1; }
  echo
done < "$build/bench-targets.txt"
exit $status
