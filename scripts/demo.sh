#!/usr/bin/env bash
# Builds the engine with its plug-in libraries and runs the demonstration on the
# reference simulated platform: simulated CPUID and kernel driver described by
# platform/profiles/reference.json over the matching fake system tree.
# Outputs go to the directory given as the first argument (default:
# <build>/demo-output); the program prints where each one is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${HX_DEMO_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_BUILD_TESTS=OFF -DHX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target hx_demo
stage="$PWD/$build/stage"
export HX_SIM_PROFILE=${HX_SIM_PROFILE:-$stage/reference/reference.json}
export HX_SIM_DRIVER=${HX_SIM_DRIVER:-1}
export HX_SYSROOT=${HX_SYSROOT:-$stage/reference/sysroot}
exec "$stage/hx_demo" "${1:-$PWD/$build/demo-output}"
