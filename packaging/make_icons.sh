#!/usr/bin/env bash
# Renders the icon from its SVG source: the PNG sizes of the hicolor theme, and
# quavern.ico, the Windows program's and installer's icon (16 to 64 px as
# 32-bit images for every Windows, 256 px as PNG, as Explorer's large views
# take it). All are committed, so neither the build nor the tests need an SVG
# renderer; run this after changing icons/quavern.svg. Needs rsvg-convert and
# icotool (Debian packages librsvg2-bin and icoutils).
set -euo pipefail
cd "$(dirname "$0")/icons"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --output "quavern-$size.png" quavern.svg
done
# The sizes Windows asks for at 100 % to 200 % scale: small icons at 16, 20,
# 24 and 32 px, large ones at 32, 40, 48 and 64 px.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
ico_images=()
for size in 16 20 24 32 40 48 64; do
    rsvg-convert --width "$size" --height "$size" --output "$tmp/$size.png" quavern.svg
    ico_images+=("$tmp/$size.png")
done
rsvg-convert --width 256 --height 256 --output "$tmp/256.png" quavern.svg
icotool --create --output quavern.ico "${ico_images[@]}" --raw="$tmp/256.png"
