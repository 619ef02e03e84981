#!/usr/bin/env bash
# Builds the libraries, programs and benchmarks in the release configuration
# (RelWithDebInfo, no sanitizers; the tests are built and run under the
# sanitizers by test.sh) and runs every benchmark binary once with a minimal
# time, so code that only builds with sanitizers, or a benchmark that crashes,
# fails. Measures nothing: the figures of this run are not benchmark results.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Paths below the clone are hashed relative to it, so every clone shares the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
build=${HX_RELEASE_BUILD_DIR:-build/release}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_SANITIZE=OFF -DHX_BUILD_TESTS=OFF -DHX_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"

# Benchmarks that generate large inputs read a smaller size from here.
export HX_BENCHMARK_SMOKE=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
while IFS= read -r benchmark; do
  [ -n "$benchmark" ] || continue
  start=$SECONDS
  if TMPDIR=$scratch "$benchmark" --benchmark_min_time=0.001 >"$scratch/out.txt" 2>&1; then
    echo "ok     $((SECONDS - start))s  ${benchmark#"$PWD"/}"
  else
    echo "FAILED $((SECONDS - start))s  ${benchmark#"$PWD"/}"
    cat "$scratch/out.txt"
    failed=1
  fi
done <"$build/benchmarks.txt"
exit "$failed"
