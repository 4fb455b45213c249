#!/usr/bin/env bash
# Installs what is missing and makes a release build of the library and both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${QV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
cmake --build "$build" -j "$(nproc)"
