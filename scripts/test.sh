#!/usr/bin/env bash
# Installs dependencies, builds everything with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets included), and runs every test
# (each test binary is one CTest test; configure with -DHX_TEST_PER_CASE=ON for
# one test per case; each fuzz target replays its seeds as one test).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh clang
# Paths below the clone are hashed relative to it, so every clone shares the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
build=${HX_TEST_BUILD_DIR:-build/asan}
jobs=$(nproc)
# clang compiles this tree in about two thirds of gcc's time and lets the fuzz
# targets link against the same objects (-DHX_FUZZ_CHECK=ON) instead of a build
# of their own. Line tables are all the sanitizers' reports need; full debug
# information costs an eighth more compile time. Its own linker links the
# sanitized programs in about two fifths of the system linker's time.
lld=-fuse-ld=lld
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DHX_SANITIZE=ON -DHX_FUZZ_CHECK=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_EXE_LINKER_FLAGS="$lld" -DCMAKE_SHARED_LINKER_FLAGS="$lld" -DCMAKE_MODULE_LINKER_FLAGS="$lld"
started=$SECONDS
cmake --build "$build" -j "$jobs"
echo "build: $((SECONDS - started)) s"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
started=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
echo "tests: $((SECONDS - started)) s"
exit "$status"
