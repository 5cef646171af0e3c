#!/usr/bin/env bash
# Installs what is missing, builds Quavern and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DQUAVERN_BUILD_TESTS=OFF -DQUAVERN_BUILD_BENCH=OFF
cmake --build build-run -j"$(nproc)"
exec build-run/quavern/quavern
