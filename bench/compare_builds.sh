#!/usr/bin/env bash
# Two builds of the tree compared in one run, pair by pair, e.g. the hardened
# build against one configured with -DQUAVERN_HARDEN=OFF:
#   - the engine's level scan (engine_bench levels, 5-minute files, the best
#     of 5 in each run): each build's processor time per family, the builds
#     run by turns, and the ratio A / B of each pair, beside each run's own
#     ratio to the native decode loop;
#   - the real program (quavern_e2e_bench --compare): time to the whole curve
#     of a 5-minute MP3 and the CPU per second of playback after it.
# Usage: bench/compare_builds.sh <build A> <build B> [pairs]   (default 5)
set -euo pipefail
# Builds are named from where the script is started, or by absolute path.
a="$(realpath "$1")" b="$(realpath "$2")" pairs="${3:-5}"
cd "$(dirname "$0")/.."
for build in "$a" "$b"; do
  cmake --build "$build" -j2 --target quavern engine_bench quavern_fixtures >/dev/null
done
cmake --build "$a" -j2 --target quavern_e2e_bench quavern_e2e_bench_media >/dev/null

# "family ... audio-s engine-x-rt native-x-rt ratio ..." lines of one run,
# as "family engine-cpu-seconds engine/native".
scan() {
  "$1/bench/engine_bench" levels --minutes 5 --repeat 5 |
    awk '/^Level scan to the end/ {on = 1; next} /^$/ {on = 0} on && $NF ~ /met|MISSED/ {
           n = NF; printf "%s %.4f %s\n", $1, $(n-5) / $(n-4), $(n-2) }'
}
echo "== The level scan, processor time of the engine per family (A: $a, B: $b)"
echo "   pair family    A s      B s      A/B     (A, B each / its native loop)"
declare -A ratios
for i in $(seq "$pairs"); do
  if [ $((i % 2)) = 1 ]; then ra="$(scan "$a")"; rb="$(scan "$b")"; else rb="$(scan "$b")"; ra="$(scan "$a")"; fi
  while read -r family seconds_a native_a; do
    read -r _ seconds_b native_b < <(grep "^$family " <<<"$rb")
    r=$(awk -v x="$seconds_a" -v y="$seconds_b" 'BEGIN { printf "%.3f", x / y }')
    ratios[$family]+="$r "
    printf '   %4d %-8s %8.4f %8.4f %7s  (%s, %s)\n' "$i" "$family" "$seconds_a" "$seconds_b" "$r" "$native_a" "$native_b"
  done <<<"$ra"
done
echo "   median A/B per family:"
for family in "${!ratios[@]}"; do
  printf '     %-8s %s\n' "$family" "$(tr ' ' '\n' <<<"${ratios[$family]}" | grep . | sort -n |
    awk '{v[NR] = $1} END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
done | sort

echo
QUAVERN_E2E_BINARY="$a/quavern/quavern" \
  "$a/bench/player/quavern_e2e_bench" --compare "$b/quavern/quavern" \
  "$a/bench/player/media/bench_5min.mp3" "$pairs"
