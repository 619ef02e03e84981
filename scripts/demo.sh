#!/usr/bin/env bash
# Builds the engine and runs its base-runtime demonstration on the reference
# simulated platform (CPUID answers from platform/profiles/reference.json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${HX_DEMO_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_BUILD_TESTS=OFF -DHX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target hx_base_demo
export HX_SIM_PROFILE=${HX_SIM_PROFILE:-$PWD/platform/profiles/reference.json}
exec "$build/stage/hx_base_demo"
