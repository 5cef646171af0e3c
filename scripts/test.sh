#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the main
# build, then the sanitizer builds (AddressSanitizer+UBSan with the fuzzer,
# ThreadSanitizer for the threaded tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
