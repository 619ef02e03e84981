#!/usr/bin/env bash
# Compiles and links every fuzz target (and only what they link) with clang and
# libFuzzer in a build directory of its own; nothing is run. CI calls it so that
# the documented fuzz build keeps compiling. To stay cheap on a cold machine it
# leaves out what only matters when the targets run: optimisation, debug
# information and the sanitizers (-O0 -g0, -DHX_FUZZ_SANITIZE=OFF).
#   scripts/fuzz_build_check.sh [build dir, default build/fuzz-check] [jobs, default: all processors]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz-check}
jobs=${2:-$(nproc)}
bash scripts/setup.sh clang
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHX_FUZZ=ON -DHX_FUZZ_SANITIZE=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0 \
  -DHX_BUILD_TESTS=OFF -DHX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target hx_fuzzers
echo "fuzz targets built: $(wc -l <"$build/fuzzers.txt")"
