#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (see the README's developer section)
# for the given number of seconds each, a few at a time:
#   scripts/fuzz.sh [build dir, default build/fuzz] [seconds, default 60] [name pattern] [targets at a time, default 1]
# New inputs collect in <build>/corpus/<target>/ (the seed folders in the
# source tree are only read); a crash leaves its input in <build>/artifacts/.
# Each target's line gives its coverage at the end (libFuzzer's "cov:" count
# of edges reached).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/fuzz}")  # absolute: some targets work in a folder of their own
seconds=${2:-60}
pattern=${3:-.}
parallel=${4:-1}
list="$build/fuzzers.txt"
if [ ! -f "$list" ]; then
  echo "no $list: build the fuzz targets first (README, developer section)" >&2
  exit 2
fi
mkdir -p "$build/artifacts"

# Runs one target; its summary line, or FAILED with the log's path.
run_one() {
  local binary=$1 seeds=$2
  local name corpus log
  name=$(basename "$binary")
  corpus="$build/corpus/$name"
  log="$build/artifacts/$name.log"
  mkdir -p "$corpus"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1; then
    echo "$name: $(grep -aE "DONE" "$log" | tail -n 1 | grep -aoE "cov: [0-9]+ ft: [0-9]+ corp: [0-9/a-zA-Z]+" || echo "no summary")," \
      "$(grep -aE "^stat::number_of_executed_units" "$log" | grep -aoE "[0-9]+$" || echo "?") runs"
  else
    echo "$name: FAILED, see $log"
    return 1
  fi
}

failed=0
running=0
while read -r binary seeds; do
  [ -n "$binary" ] || continue
  [[ $(basename "$binary") =~ $pattern ]] || continue
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$binary" "${seeds:-}" &
  running=$((running + 1))
done <"$list"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
