#!/usr/bin/env bash
# Builds the tests of the threaded code with ThreadSanitizer in a build
# directory of their own (clang, -DHX_TSAN=ON) and runs them. Not part of CI
# (its time budget); run it after changing threaded code (README, developer
# section):
#   scripts/tsan.sh [build dir, default build/tsan] [jobs, default 4]
# thread_exit_test is not run here: it counts the process's allocations through
# a replaced global operator new, which ThreadSanitizer's run-time library
# replaces itself, so the counts it checks are not the test's to see.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tsan}
jobs=${2:-4}
tests=(
  engine_base_test               # engine threads, loggers
  managers_test collector_run_test
  async_file_writer_test
  engine_buffer_test             # record buffer
  engine_collector_test engine_collector_api_test
  qvcore_unit_test qvcore_session_test
  zemetrics_unit_test
  core_userhw_test               # user-space hardware readers
  kaprun_test kapapi_test qd5gen_markers_test plxk_test
  qvmon_unit_test
  trace_depth_test tracing_concurrency_test task_id_generator_test
)
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_TSAN=ON \
  -DHX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${tests[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
mkdir -p "$build/tsan-logs"
failed=()
for name in "${tests[@]}"; do
  binary=$(find "$build" -name "$name" -type f -perm -u+x -not -path "*/CMakeFiles/*" | head -n 1)
  log="$build/tsan-logs/$name.log"
  echo "== $name"
  if (cd "$(dirname "$binary")" && "./$name") >"$log" 2>&1; then
    tail -n 1 "$log"
  else
    echo "FAILED: see $log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "ThreadSanitizer found faults in: ${failed[*]}"
  exit 1
fi
echo "all clean"
