#!/usr/bin/env bash
# Builds every deliverable into the staged tree <build>/stage (target
# hx_deliverables, which then checks that the tree holds each part the README
# names: the engine with its plug-in libraries, the telemetry library and the
# monitor, the Level Zero collector and test driver, the sampling collector with
# its host `kaprun`, event libraries and trace reader `qd7dump`, the marker and
# task-stack libraries, the stand-ins), then runs on the reference simulated platform
# (simulated CPUID and kernel driver described by
# platform/profiles/reference.json over the matching fake system tree):
#   1. the engine demonstration: discovery, a 2-second collection kept in a
#      result file and its reports; outputs go to the directory given as the
#      first argument (default: <build>/demo-output), the program prints where;
#   2. the live monitor, `qvmon -t 3`: three one-second log blocks of the
#      metrics the engine measures, delivered through the telemetry library.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${HX_DEMO_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_BUILD_TESTS=OFF -DHX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target hx_deliverables
stage="$PWD/$build/stage"
export HX_SIM_PROFILE=${HX_SIM_PROFILE:-$stage/reference/reference.json}
export HX_SIM_DRIVER=${HX_SIM_DRIVER:-1}
export HX_SYSROOT=${HX_SYSROOT:-$stage/reference/sysroot}
"$stage/hx_demo" "${1:-$PWD/$build/demo-output}"

printf '\n=== Live monitor: qvmon -t 3\n'
printf 'The values below come from the simulated platform (%s), not from this machine'"'"'s hardware.\n' "$HX_SIM_PROFILE"
exec "$stage/qvmon" -t 3
