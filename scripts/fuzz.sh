#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (see the README's developer section)
# for the given number of seconds each, one after another:
#   scripts/fuzz.sh [build dir, default build/fuzz] [seconds, default 60] [name pattern]
# New inputs collect in <build>/corpus/<target>/ (the seed folders in the
# source tree are only read); a crash leaves its input in <build>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-60}
pattern=${3:-.}
list="$build/fuzzers.txt"
if [ ! -f "$list" ]; then
  echo "no $list: build the fuzz targets first (README, developer section)" >&2
  exit 2
fi
mkdir -p "$build/artifacts"
failed=0
while read -r binary seeds; do
  [ -n "$binary" ] || continue
  name=$(basename "$binary")
  [[ $name =~ $pattern ]] || continue
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  log="$build/artifacts/$name.log"
  echo "== $name: ${seconds}s"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^Done" "$log" || true
  else
    echo "FAILED: see $log"
    failed=1
  fi
done <"$list"
exit "$failed"
