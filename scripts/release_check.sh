#!/usr/bin/env bash
# Builds the libraries, programs and benchmarks in the release configuration
# (RelWithDebInfo, no sanitizers, no tests) in build/release, where benchmark
# figures are taken, and runs every benchmark binary once as a smoke check.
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
bash scripts/benchmark_smoke.sh "$build"
