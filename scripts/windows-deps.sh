#!/usr/bin/env bash
# Cross-builds the engine's libraries for 32-bit Windows from Debian's own source
# packages (the versions in windows/LIBRARIES.md, the ones the Linux build
# links) with the MinGW-w64 compiler, as DLLs, into a prefix named by a hash of
# the versions and the compiler. Each library's stamp in the prefix holds a hash
# of its version and its build steps below, so a finished prefix returns at
# once and a changed recipe rebuilds only what it changed (bump `recipe` when a
# change must rebuild everything, e.g. a shared flag). Prints the prefix on its
# last line of stdout; everything else goes to stderr (logs: <cache>/logs/).
#
# Usage: scripts/windows-deps.sh [i686|x86_64]   (default i686, the product; as
#        root the first time: it may add a deb-src entry for Debian's archive)
# Cache: $QUAVERN_WINDOWS_CACHE, default $HOME/.cache/quavern-windows (i686)
#        or $HOME/.cache/quavern-windows-x64 (x86_64), one per architecture so
#        that two builds never share a log
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
# Per architecture: the compiler, Debian's CPU choice for libmpg123 on the
# matching Linux architecture, and the name of GCC's run-time DLL.
case "${1:-i686}" in
  i686)   host=i686-w64-mingw32   mpg123_cpu=x86_dither libgcc_dll=libgcc_s_dw2-1.dll cmake_processor=x86 ;;
  x86_64) host=x86_64-w64-mingw32 mpg123_cpu=x86-64     libgcc_dll=libgcc_s_seh-1.dll cmake_processor=AMD64 ;;
  *) echo "usage: $0 [i686|x86_64]" >&2; exit 2 ;;
esac
case "$host" in
  i686-*) cache="${QUAVERN_WINDOWS_CACHE:-$HOME/.cache/quavern-windows}" ;;
  *) cache="${QUAVERN_WINDOWS_CACHE:-$HOME/.cache/quavern-windows-x64}" ;;
esac
say() { echo "windows-deps: $*" >&2; }

# Source packages in build order, with the Linux -dev package whose version
# they follow (empty: no Linux counterpart to compare with).
packages=(
  libogg:libogg-dev
  libvorbis:libvorbis-dev
  flac:libflac-dev
  opus:libopus-dev
  opusfile:libopusfile-dev
  mpg123:libmpg123-dev
  libsndfile:libsndfile1-dev
  libsoxr:libsoxr-dev
  libopenmpt:libopenmpt-dev
  libsdl2:libsdl2-dev
)

recorded_version() {  # the version column of windows/LIBRARIES.md for source package $1
  awk -F'|' -v p="$1" '{ gsub(/ /, "", $2); gsub(/ /, "", $3) } $2 == p { print $3; exit }' \
    "$root/windows/LIBRARIES.md"
}

recipe=2
declare -A version
key_text="recipe $recipe"$'\n'"$($host-gcc-posix --version | head -1)"$'\n'
for entry in "${packages[@]}"; do
  src="${entry%%:*}"
  dev="${entry#*:}"
  v="$(recorded_version "$src")"
  [ -n "$v" ] || { say "no version for $src in windows/LIBRARIES.md"; exit 1; }
  linux="$(dpkg-query -W -f='${source:Version}' "$dev" 2>/dev/null || true)"
  # The Windows build follows the Linux one: after a Debian point or security
  # update the table's version may no longer be in the archive at all.
  if [ -n "$linux" ] && [ "$linux" != "$v" ]; then
    say "$dev is $linux on this machine, windows/LIBRARIES.md says $src $v: building $linux (update the table)"
    v="$linux"
  fi
  version[$src]="$v"
  key_text+="$src=$v"$'\n'
done
key="$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
prefix="$cache/prefix-$key"

# What a library's stamp holds: its version and its build steps.
stamp_of() { { echo "${version[$1]}"; declare -f "build_$1"; } | sha256sum | cut -c1-16; }
complete_stamp() {
  for entry in "${packages[@]}"; do stamp_of "${entry%%:*}"; done
  sha256sum < "$root/windows/LIBRARIES.md"
}

# ---- sources: Debian's, through apt ------------------------------------------
ensure_deb_src() {
  apt-cache showsrc libogg 2>/dev/null | grep -q '^Package: libogg' && return 0
  say "adding a deb-src entry for Debian bookworm"
  cat > /etc/apt/sources.list.d/quavern-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update >&2
}

# Unpacks source package $1 at version $2 into sources/$1-$2 (Debian's patches
# applied). apt checks every file against the signed archive index; the
# uploader's own signature on the .dsc is not checked again (--no-check).
fetch() {
  local src="$1" v="$2" dir="$cache/sources/$1-$2"
  [ -f "$dir/.unpacked" ] && return 0
  ensure_deb_src
  local dl="$cache/sources/dl-$src"
  rm -rf "$dl" "$dir"
  mkdir -p "$dl"
  # An update's files are sometimes only in the security archive's pool.
  ( cd "$dl" && { apt-get source --download-only "$src=$v" >"$cache/logs/$src-fetch.log" 2>&1 ||
                  apt-get source --download-only "$src/bookworm-security" >>"$cache/logs/$src-fetch.log" 2>&1; } )
  local dsc
  dsc="$(ls "$dl"/"${src}_${v#*:}".dsc 2>/dev/null || true)"
  [ -n "$dsc" ] || { say "could not fetch $src $v (see $cache/logs/$src-fetch.log)"; exit 1; }
  dpkg-source --no-check -x "$dsc" "$dir" >"$cache/logs/$src-unpack.log" 2>&1
  rm -rf "$dl" "$cache/sources/${src}_"*
  touch "$dir/.unpacked"
}

# ---- the cross environment ----------------------------------------------------
export CC="$host-gcc-posix" CXX="$host-g++-posix"
export AR="$host-ar" RANLIB="$host-ranlib" NM="$host-nm" STRIP="$host-strip"
export WINDRES="$host-windres" RC="$host-windres" DLLTOOL="$host-dlltool"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
# Hardened as the program and the engine are (packaging/README.md, Hardening).
# The defines go with the compiler's flags, which the CMake builds below take,
# not only with the preprocessor's.
hardening="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
pe_flags="-Wl,--dynamicbase -Wl,--nxcompat"
if [ "$host" = x86_64-w64-mingw32 ]; then pe_flags="$pe_flags -Wl,--high-entropy-va"; fi
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib -fstack-protector-strong $pe_flags"
export CFLAGS="-O2 $hardening" CXXFLAGS="-O2 $hardening"
configure_flags=(--host="$host" --build="$(gcc -dumpmachine)" --prefix="$prefix"
                 --enable-shared --disable-static --disable-dependency-tracking)

toolchain="$cache/build-$key/toolchain.cmake"
write_toolchain() {
  cat > "$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $cmake_processor)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $WINDRES)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# run <name> <command...>: runs in the current directory, output to the log.
run() {
  local name="$1"; shift
  "$@" >>"$cache/logs/$name.log" 2>&1 || { say "$name failed: $*"; tail -n 40 "$cache/logs/$name.log" >&2; exit 1; }
}

licences() {  # licences <source package> <files in its tree...>
  local src="$1"; shift
  local dir="$prefix/share/licenses/$src"
  mkdir -p "$dir"
  for f in "$@" debian/copyright; do cp "$f" "$dir/$(basename "$f")"; done
}

build() {
  local src="$1" v="${version[$1]}"
  local tree="$cache/sources/$src-$v" work="$cache/build-$key/$src" stamp
  stamp="$(stamp_of "$src")"
  if [ "$(cat "$prefix/.built-$src" 2>/dev/null)" = "$stamp" ]; then return 0; fi
  local t0=$SECONDS
  fetch "$src" "$v"
  rm -rf "$work" "$cache/logs/$src.log"
  mkdir -p "$work"
  cd "$work"
  say "building $src $v"
  "build_$src" "$tree"
  cd "$root"
  rm -rf "$work"
  echo "$stamp" > "$prefix/.built-$src"
  say "  $src: $((SECONDS - t0)) s"
}

build_libogg() {
  run libogg "$1/configure" "${configure_flags[@]}"
  run libogg make -j"$jobs" -C src install
  run libogg make -C include install
  run libogg make install-pkgconfigDATA
  (cd "$1" && licences libogg COPYING)
}

build_libvorbis() {
  run libvorbis "$1/configure" "${configure_flags[@]}" --disable-docs --disable-examples --disable-oggtest
  run libvorbis make -j"$jobs" -C lib install
  run libvorbis make -C include install
  run libvorbis make install-pkgconfigDATA
  (cd "$1" && licences libvorbis COPYING)
}

build_flac() {
  # Debian's choice for i386: no assembly, no SSE. A static library only: it
  # goes into sndfile.dll, its only user here (a DLL of its own would be one
  # more file to ship for nothing).
  rm -f "$prefix"/bin/libFLAC*.dll "$prefix/lib/libFLAC.dll.a"
  run flac "$1/configure" "${configure_flags[@]}" --enable-static --disable-shared \
    --disable-programs --disable-examples --disable-cpplibs \
    --disable-doxygen-docs --disable-xmms-plugin --disable-oggtest --disable-rpath \
    --disable-asm-optimizations --disable-sse --disable-version-from-git
  run flac make -j"$jobs" -C src/libFLAC install
  run flac make -C include install
  (cd "$1" && licences flac COPYING.Xiph)
}

build_opus() {
  run opus "$1/configure" "${configure_flags[@]}" \
    --enable-custom-modes --disable-doc --disable-extra-programs
  run opus make -j"$jobs" install
  (cd "$1" && licences opus COPYING)
}

build_opusfile() {
  run opusfile "$1/configure" "${configure_flags[@]}" --disable-http --disable-examples --disable-doc
  run opusfile make -j"$jobs" install
  (cd "$1" && licences opusfile COPYING)
}

build_mpg123() {
  run mpg123 "$1/configure" "${configure_flags[@]}" --with-cpu="$mpg123_cpu" --disable-modules \
    --with-audio=dummy --disable-network
  run mpg123 make -j"$jobs" src/libmpg123/libmpg123.la
  run mpg123 make install-libLTLIBRARIES lib_LTLIBRARIES=src/libmpg123/libmpg123.la
  run mpg123 make install-nodist_includeHEADERS nodist_include_HEADERS=src/libmpg123/mpg123.h
  run mpg123 make install-includeHEADERS include_HEADERS="$1/src/libmpg123/fmt123.h"
  run mpg123 make install-pkgconfigDATA pkgconfig_DATA=libmpg123.pc
  (cd "$1" && licences mpg123 COPYING /usr/share/common-licenses/LGPL-2.1)
}

build_libsndfile() {
  # libFLAC is a static library (see build_flac): it goes into sndfile.dll.
  run libsndfile cmake -S "$1" -B . -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$CFLAGS -DFLAC__NO_DLL" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF -DENABLE_EXTERNAL_LIBS=ON \
    -DENABLE_MPEG=OFF -DENABLE_SSE2=OFF -DINSTALL_MANPAGES=OFF -DENABLE_PACKAGE_CONFIG=OFF
  run libsndfile cmake --build . -j"$jobs"
  run libsndfile cmake --install .
  (cd "$1" && licences libsndfile COPYING /usr/share/common-licenses/LGPL-2.1)
}

build_libsoxr() {
  run libsoxr cmake -S "$1" -B . -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF
  run libsoxr cmake --build . -j"$jobs"
  run libsoxr cmake --install .
  # Its CMake writes no pkg-config module on Windows; the engine finds it by one.
  mkdir -p "$prefix/lib/pkgconfig"
  printf 'Name: soxr\nDescription: sample-rate conversion\nVersion: %s\nLibs: -L%s/lib -lsoxr\nCflags: -I%s/include\n' \
    "${version[libsoxr]%%-*}" "$prefix" "$prefix" > "$prefix/lib/pkgconfig/soxr.pc"
  (cd "$1" && licences libsoxr COPYING.LGPL LICENCE)
}

build_libopenmpt() {
  run libopenmpt "$1/configure" "${configure_flags[@]}" --disable-openmpt123 --disable-examples \
    --disable-tests --disable-doxygen-doc --without-zlib --with-mpg123 --with-ogg --with-vorbis \
    --with-vorbisfile --without-portaudio --without-portaudiocpp --without-pulseaudio \
    --without-sndfile --without-flac
  run libopenmpt make -j"$jobs" install
  (cd "$1" && licences libopenmpt LICENSE)
}

build_libsdl2() {
  # Video stays: on Windows the rest of SDL needs its window-system code. Its
  # renderers and its GL, GLES and Vulkan code serve no sound: not built.
  run libsdl2 "$1/configure" "${configure_flags[@]}" --disable-joystick \
    --disable-haptic --disable-hidapi --disable-sensor --disable-power --disable-libsamplerate \
    --disable-render --disable-render-d3d --disable-video-opengl --disable-video-opengles \
    --disable-video-vulkan \
    --disable-rpath --enable-audio --enable-wasapi --enable-directsound --enable-diskaudio \
    --enable-dummyaudio
  run libsdl2 make -j"$jobs" install-lib install-hdrs install-data
  # sdl2.pc links SDL2main and -mwindows for programs that let SDL own main();
  # the engine is a DLL and its tests are console programs.
  sed -i 's/^Libs: .*/Libs: -L${libdir} -lSDL2/' "$prefix/lib/pkgconfig/sdl2.pc"
  (cd "$1" && licences libsdl2 LICENSE.txt)
}

# The versions really built, which the table may trail after a Debian update.
write_versions() {
  for entry in "${packages[@]}"; do
    echo "${entry%%:*} ${version[${entry%%:*}]}"
  done > "$prefix/share/licenses/VERSIONS.txt"
}

if [ "$(cat "$prefix/.complete" 2>/dev/null)" = "$(complete_stamp)" ]; then
  write_versions
  say "up to date: $prefix"
  echo "$prefix"
  exit 0
fi
started=$SECONDS
rm -f "$prefix/.complete"
mkdir -p "$cache/sources" "$cache/logs" "$cache/build-$key"
mkdir -p "$prefix"/{bin,lib,include,share/licenses}
write_toolchain
# Every download first, then only the compiler: a missing source or a network
# fault shows at once, not after most of the libraries' long build.
for entry in "${packages[@]}"; do
  src="${entry%%:*}"
  [ "$(cat "$prefix/.built-$src" 2>/dev/null)" = "$(stamp_of "$src")" ] || fetch "$src" "${version[$src]}"
done
for entry in "${packages[@]}"; do
  build "${entry%%:*}"
done

# The compiler's run-time DLLs, for everything above and for the engine.
runtime=/usr/lib/gcc/$host/$($CC -dumpversion)
cp "$runtime/libstdc++-6.dll" "$runtime/$libgcc_dll" "/usr/$host/lib/libwinpthread-1.dll" \
  "$($CC -print-file-name=libssp-0.dll)" "$prefix/bin/"
mkdir -p "$prefix/share/licenses/gcc-runtime" "$prefix/share/licenses/winpthreads"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$prefix/share/licenses/gcc-runtime/"
cp /usr/share/doc/mingw-w64-common/copyright "$prefix/share/licenses/winpthreads/"
cp "$root/windows/LIBRARIES.md" "$prefix/share/licenses/"
write_versions

rm -rf "$cache/build-$key"
complete_stamp > "$prefix/.complete"
say "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
