#!/usr/bin/env bash
# Installs the Debian packages the build and tests need. Safe to run again.
#   scripts/setup.sh [clang]
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev rapidjson-dev libpugixml-dev libcli11-dev
  libze-dev libze1 pci.ids
  tmux ccache
  python3
)
# "setup.sh clang" adds what the test, fuzz and ThreadSanitizer builds need:
# clang and its run-time libraries (libFuzzer, the sanitizers), which clang's
# own package only recommends, and its linker. The release build and the
# demonstration need only g++.
if [ "${1:-}" = clang ]; then
  packages+=(clang libclang-rt-14-dev lld)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
