#!/usr/bin/env bash
# scripts/fuzz.sh gives a target's coverage and run count from its log, also
# when the log holds bytes that are not text (a fuzzer prints what it tries).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/fake_fuzzer" <<'SCRIPT'
#!/usr/bin/env bash
printf '#2\tINITED cov: 3 ft: 3 corp: 1/4b\nbase unit: \x00\xff\x01\n'
printf '#40\tDONE   cov: 17 ft: 23 corp: 4/120b lim: 4 exec/s: 0 rss: 30Mb\n'
printf 'stat::number_of_executed_units: 40\n'
SCRIPT
chmod +x "$work/fake_fuzzer"
echo "$work/fake_fuzzer" >"$work/fuzzers.txt"
got=$("$repo/scripts/fuzz.sh" "$work" 1)
expected="fake_fuzzer: cov: 17 ft: 23 corp: 4/120b, 40 runs"
if [ "$got" != "$expected" ]; then
  echo "got:      $got"
  echo "expected: $expected"
  exit 1
fi
