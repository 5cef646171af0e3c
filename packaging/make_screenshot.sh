#!/usr/bin/env bash
# Makes packaging/screenshot.png, the screenshot the AppStream metadata names:
# the built program on a private X server plays a tracker module from the test
# fixtures, and the window's inside is saved once the whole curve is drawn.
# Needs the test tools (scripts/deps.sh test) and a build with the tests.
#
# Usage: packaging/make_screenshot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target quavern_e2e_screenshot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/e2e/quavern_e2e_screenshot" "$work/screenshot.ppm" xm.xm 200
# -strip: no time stamps or other metadata, so that the file only changes when the picture does.
convert "$work/screenshot.ppm" -strip packaging/screenshot.png
echo "packaging/screenshot.png written"
