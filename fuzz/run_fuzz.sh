#!/usr/bin/env bash
# Runs the engine fuzzer for a bounded time over a corpus seeded with the
# small test fixtures. Crash reproducers land in <work dir>/crashes/.
# Usage: run_fuzz.sh <engine_fuzz binary> <fixture dir> <work dir> [seconds]
set -euo pipefail
fuzzer=$1
fixtures=$2
work=$3
seconds=${4:-60}

mkdir -p "$work/corpus" "$work/crashes"
# Seeds: every fixture up to 128 KiB (the modules, the lossy files, the short
# WAVs), and the damaged files earlier runs found, so that each run tries them
# again.
hostile="$(dirname "$0")/../tests/fixtures/hostile"
for dir in "$fixtures" "$hostile"; do
  if [ -d "$dir" ]; then
    find "$dir" -maxdepth 1 -type f ! -name fixtures.txt -size -129k \
      -exec cp -n {} "$work/corpus/" \;
  fi
done

export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
# Leaks fail the run too: a decoder library that leaks on a damaged file's
# failed open (libsndfile did on Ogg; libvorbisfile and libopusfile do on a
# chain with a link they cannot open, which the engine's page walk therefore
# never shows them) leaks on every such file the player meets. No leak is
# suppressed.
exec "$fuzzer" "$work/corpus" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=131072 -detect_leaks=1 \
  -artifact_prefix="$work/crashes/" -print_final_stats=1
