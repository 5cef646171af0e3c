#!/usr/bin/env bash
# Renders the icon's PNG sizes from its SVG source. The PNGs are committed, so
# neither the build nor the tests need an SVG renderer; run this after changing
# icons/quavern.svg. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/icons"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --output "quavern-$size.png" quavern.svg
done
