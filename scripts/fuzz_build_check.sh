#!/usr/bin/env bash
# Compiles every fuzz target (and only what they link) with the README's fuzz
# configuration in a build directory of its own; nothing is run. CI calls it
# so that the documented fuzz build keeps compiling with clang:
#   scripts/fuzz_build_check.sh [build dir, default build/fuzz-check] [jobs, default: all processors]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz-check}
jobs=${2:-$(nproc)}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHX_FUZZ=ON -DHX_BUILD_TESTS=OFF -DHX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target hx_fuzzers
echo "fuzz targets built: $(wc -l <"$build/fuzzers.txt")"
