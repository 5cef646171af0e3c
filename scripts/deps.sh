#!/usr/bin/env bash
# Installs, with apt-get, whatever of the project's Debian packages is missing.
# Usage: scripts/deps.sh run|test
set -euo pipefail

run_packages=(
  cmake g++ pkg-config
  qt6-base-dev qt6-base-private-dev libsndfile1-dev libmpg123-dev libopenmpt-dev libsoxr-dev libsdl2-dev libpulse-dev libogg-dev libvorbis-dev libopusfile-dev
  fonts-dejavu-core
)
# devscripts has hardening-check, which the package test runs on the
# binaries; qt6-gtk-platformtheme is Qt's GTK theme, whose file dialog (the
# desktop's own on GNOME-like desktops) a toolkit and an end-to-end test drive;
# weston and qt6-wayland run the program as a native Wayland client.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-utils imagemagick libx11-dev libxtst-dev
  pulseaudio pulseaudio-utils util-linux
  sox libsox-fmt-all lame flac vorbis-tools opus-tools ffmpeg
  desktop-file-utils mpv
  dpkg-dev file lintian appstream devscripts
  qt6-gtk-platformtheme
  weston qt6-wayland
)
# The engine, the toolkit and the program for 64-bit Windows, tested under
# Wine: the cross compiler, what unpacks Debian's source packages of its
# libraries, and 64-bit Wine (32-bit Wine needs a kernel that runs 32-bit
# programs, which CI's does not); NSIS for the installer; xclip offers the
# path that the end-to-end tests paste into Wine's file dialog; icoutils reads
# the installer's icon back.
windows_test_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  bzip2 xz-utils wine64 nsis xclip icoutils
)

want=("${run_packages[@]}")
if [ "${1:-run}" = test ]; then want+=("${test_packages[@]}" "${windows_test_packages[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
