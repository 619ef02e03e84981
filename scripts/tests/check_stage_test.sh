#!/usr/bin/env bash
# cmake/check_stage.cmake names every part a staged tree lacks, a built one and a
# copied one alike, and every staged program that hx_deliverables does not build.
# Runs the check on copies of the build's staged tree (links to its files) with
# parts taken away.
#   check_stage_test.sh <stage> <deliverables.txt>
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(cd "$1" && pwd)
deliverables=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Runs the check on a link copy of the stage from which the named parts are
# removed, with the deliverables list less the lines matching $drop_listed.
# Prints the check's status and its message.
check_copy() {
  local copy=$work/stage.$RANDOM
  cp -as "$stage" "$copy"
  local part
  for part in "$@"; do rm -rf "${copy:?}/$part"; done
  sed "s|^$stage/|$copy/|" "$deliverables" | grep -v -e "${drop_listed:-^$}" >"$copy.txt" || true
  local status=0
  out=$(cmake -DSTAGE="$copy" -DDELIVERABLES="$copy.txt" -P "$repo/cmake/check_stage.cmake" 2>&1) || status=$?
  echo "$status"
  echo "$out"
}

expect() {
  local name=$1 want_status=$2 got=$3
  shift 3
  local status=${got%%$'\n'*}
  local message=""
  [[ $got == *$'\n'* ]] && message=${got#*$'\n'}
  local ok=1
  [ "$status" = "$want_status" ] || ok=0
  local line
  for line in "$@"; do
    grep -qF -- "$line" <<<"$message" || ok=0
  done
  # Every named part is one this row took away: nothing else is reported.
  local reported
  reported=$(grep -c -E ': not (in the staged tree|built by hx_deliverables)' <<<"$message" || true)
  [ "$reported" = "$#" ] || ok=0
  if [ "$ok" = 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: expected status $want_status naming $*; got status $status:"
    echo "$message" | sed 's/^/       /'
    failures=$((failures + 1))
  fi
}

expect "whole stage" 0 "$(drop_listed='' check_copy)"
expect "a built and a copied part missing" 1 \
  "$(drop_listed='' check_copy sampling/qd7dump configs/qvmon-low.json)" \
  "sampling/qd7dump: not in the staged tree" "configs/qvmon-low.json: not in the staged tree"
expect "the library's header missing" 1 "$(drop_listed='' check_copy qvl.h)" "qvl.h: not in the staged tree"
expect "a copied folder missing" 1 "$(drop_listed='' check_copy reference/sysroot)" \
  "reference/sysroot: not in the staged tree"
expect "a staged program that hx_deliverables does not build" 1 \
  "$(drop_listed='/qvmon$' check_copy)" "qvmon: not built by hx_deliverables"

[ "$failures" = 0 ]
