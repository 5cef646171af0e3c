#!/usr/bin/env bash
# Installs, with apt-get, whatever of the project's Debian packages is missing.
# Usage: scripts/deps.sh run|test [i686|x86_64]   (the Windows build tested;
#        default: as scripts/windows-arch.sh finds)
set -euo pipefail

run_packages=(
  cmake g++ pkg-config
  qt6-base-dev qt6-base-private-dev libsndfile1-dev libflac-dev libmpg123-dev libopenmpt-dev libsoxr-dev libsdl2-dev libpulse-dev libogg-dev libvorbis-dev libopus-dev libopusfile-dev
  fonts-dejavu-core
)
# devscripts has hardening-check, which the package test runs on the
# binaries; qt6-gtk-platformtheme is Qt's GTK theme, whose file dialog (the
# desktop's own on GNOME-like desktops) a toolkit and an end-to-end test drive;
# weston and qt6-wayland run the program as a native Wayland client.
# PipeWire, WirePlumber and PipeWire's PulseAudio server are run privately by
# the engine's output tests (pw-record and pw-cli are in pipewire-bin); beside
# pulseaudio they also enable their user services for later logins. git
# commits in the commit-msg hook's test. clang-format-14 is the formatter
# every C and C++ file is checked against (scripts/check-format.sh).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format-14
  xvfb xauth openbox xdotool x11-utils imagemagick libx11-dev libxtst-dev
  pulseaudio pulseaudio-utils util-linux
  pipewire pipewire-bin wireplumber pipewire-pulse
  sox libsox-fmt-all lame flac vorbis-tools opus-tools ffmpeg
  desktop-file-utils mpv
  dpkg-dev file lintian appstream devscripts
  qt6-gtk-platformtheme
  weston qt6-wayland
  git
)
# The engine, the toolkit and the program for Windows, tested under Wine: the
# cross compiler of the architecture tested (scripts/windows-arch.sh: the
# 32-bit product where the kernel runs 32-bit programs, else its 64-bit twin),
# what unpacks Debian's source packages of its libraries, 64-bit Wine (its
# prefix is a 64-bit Windows, as the product's users have) and for the 32-bit
# build 32-bit Wine too; NSIS for the installer; xclip offers the path that the
# end-to-end tests paste into Wine's file dialog; icoutils reads the
# installer's icon back.
windows_test_packages=(mingw-w64-tools bzip2 xz-utils wine64 nsis xclip icoutils)
windows_i686_packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine32:i386)
windows_x86_64_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix)

want=("${run_packages[@]}")
if [ "${1:-run}" = test ]; then
  windows_arch="${2:-$("$(dirname "$0")/windows-arch.sh")}"
  want+=("${test_packages[@]}" "${windows_test_packages[@]}")
  case "$windows_arch" in
    i686)
      want+=("${windows_i686_packages[@]}")
      # 32-bit Wine is Debian's i386 architecture beside the machine's own.
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "Adding the i386 architecture for 32-bit Wine"
        dpkg --add-architecture i386
      fi
      ;;
    x86_64) want+=("${windows_x86_64_packages[@]}") ;;
    *) echo "usage: $0 run|test [i686|x86_64]" >&2; exit 2 ;;
  esac
fi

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
