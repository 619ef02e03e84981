#!/usr/bin/env bash
# Runs every benchmark binary of a build once with a minimal time, so a
# benchmark that crashes, or whose output check fails, fails the run. Measures
# nothing: the figures of this run are not benchmark results.
# Usage: scripts/benchmark_smoke.sh <build directory>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/benchmark_smoke.sh <build directory>}
list="$build/benchmarks.txt"
[ -f "$list" ] || { echo "no benchmark list at $list (configure the build with HX_BUILD_BENCHMARKS=ON)" >&2; exit 2; }

# Benchmarks that generate large inputs read a smaller size from here.
export HX_BENCHMARK_SMOKE=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
count=0
while IFS= read -r benchmark; do
  [ -n "$benchmark" ] || continue
  count=$((count + 1))
  start=$SECONDS
  # A benchmark that finds its output wrong stops with SkipWithError, which
  # the library reports as "ERROR OCCURRED" without changing the exit code.
  if TMPDIR=$scratch "$benchmark" --benchmark_min_time=0.001 >"$scratch/out.txt" 2>&1 &&
    ! grep -q "ERROR OCCURRED" "$scratch/out.txt"; then
    echo "ok     $((SECONDS - start))s  ${benchmark#"$PWD"/}"
  else
    echo "FAILED $((SECONDS - start))s  ${benchmark#"$PWD"/}"
    cat "$scratch/out.txt"
    failed=1
  fi
done <"$list"
echo "benchmark smoke run: $count binaries, $([ "$failed" = 0 ] && echo all passed || echo some failed)"
exit "$failed"
