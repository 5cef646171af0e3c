#!/usr/bin/env bash
# Builds the program and the measurement tool, makes the long files, and runs the
# measurements: start-up latency, CPU per second of playback, peak memory, time
# to the whole curve, gaps under CPU load. The gaps alone, once built:
#   <build>/bench/player/quavern_e2e_bench --gaps <build>/fixtures/wav_s16_44k_stereo.wav [runs]
# Usage: bench/player/run_player_bench.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
runs="${2:-5}"
scripts/deps.sh test
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERN_BUILD_TESTS=ON -DQUAVERN_BUILD_BENCH=ON
fi
cmake --build "$build" -j2 --target quavern quavern_fixtures quavern_e2e_bench quavern_e2e_bench_media
media="$build/bench/player/media"
exec "$build/bench/player/quavern_e2e_bench" "$media/bench_5min.mp3" "$media/bench_60min.mp3" \
  "$build/fixtures/xm.xm" "$build/fixtures/wav_s16_44k_stereo.wav" "$runs"
