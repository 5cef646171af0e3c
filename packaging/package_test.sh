#!/usr/bin/env bash
# The Debian package, as a user gets it: built from this tree, checked by
# lintian, installed with apt-get (so that its dependencies resolve), every
# file where it belongs, the installed program started on a private X server as
# far as its file prompt and ended there, then purged with nothing of it left.
# The package is purged however the test ends. Needs root (it installs).
#
# Usage: package_test.sh BUILD_DIR WORK_DIR E2E_PLAYBACK_TEST
set -euo pipefail

build=$(readlink -f "$1")
work=$2
e2e_playback=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root: it installs and removes the package"
installed() { dpkg-query -W -f='${Status}' quavern 2>/dev/null | grep -q 'ok installed'; }
# Waits for the package database when something else is installing.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y "$@"; }

rm -rf "$work"
mkdir -p "$work"
if dpkg-query -W quavern >/dev/null 2>&1; then
    echo "a quavern package is already on the system (from an interrupted run?); purging it first"
    apt_get purge quavern >"$work/purge-before.log" 2>&1 || { cat "$work/purge-before.log"; fail "cannot purge the old package"; }
fi
cleanup() {
    if dpkg-query -W quavern >/dev/null 2>&1; then
        echo "purging the package after a failure"
        apt_get purge quavern >/dev/null 2>&1 || echo "WARNING: could not purge quavern" >&2
    fi
}
trap cleanup EXIT

# 1. The package, from the same tree, with the README's command.
rm -f "$build"/quavern_*.deb
cmake --build "$build" --target package >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "building the package failed"; }
debs=("$build"/quavern_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one quavern_*.deb in $build, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
# Qt's Wayland platform, for a native window on a Wayland desktop.
dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx qt6-wayland ||
    fail "the package does not recommend qt6-wayland"

# The dependencies come from the binaries: the package of every library that
# the program and its engine load directly (the engine aside) is in Depends.
# The copyright file names every library the engine links, with its licence.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
owner_of() {  # the package of a library file; merged /usr: it may be listed under /lib
    local p
    for p in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr$1"; do
        dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1 && return 0
    done
    return 1
}
dpkg-deb -x "$deb" "$work/contents"
for elf in "$work/contents/usr/bin/quavern" $(find "$work/contents" -name libengine-quavern.so.0); do
    loaded=$(env -u LD_LIBRARY_PATH ldd "$elf")
    for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ "$lib" = libengine-quavern.so.0 ] && continue
        # "libfoo.so.1 => /path (address)", or "/path/ld-linux.so.2 (address)" for the loader
        path=$(awk -v l="$lib" '$1 == l && $2 == "=>" {print $3} $1 ~ /^\// && $1 ~ ("/" l "$") {print $1}' <<<"$loaded")
        [ -n "$path" ] && [ "$path" != not ] || fail "$lib, needed by $(basename "$elf"), is not found"
        owner=$(owner_of "$path") || fail "no package owns $path"
        grep -qx "$owner" <<<"$depends" || fail "$lib (package $owner) is not among the dependencies"
        if [[ $elf == */libengine-quavern.so.0 ]]; then
            grep -qF "$lib" "$work/contents/usr/share/doc/quavern/copyright" ||
                fail "the copyright file does not name $lib, which the engine links"
        fi
    done
done

# 2. lintian: no error, no warning but those listed here by tag, each with the
#    reason it stays (none today), and no hardening tag at any level, the
#    informational ones included.
known_warnings=()
rc=0
lintian --fail-on error --display-level '>=info' "$deb" >"$work/lintian.log" 2>&1 || rc=$?
cat "$work/lintian.log"
[ "$rc" = 0 ] || fail "lintian reports errors or did not run through (status $rc)"
while read -r tag; do
    printf '%s\n' "${known_warnings[@]}" | grep -qx "$tag" || fail "lintian warning without a reason in known_warnings: $tag"
done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$work/lintian.log" | sort -u)
! grep -q '^[EWI]: [^ ]*: hardening-' "$work/lintian.log" || fail "lintian finds a binary built without a protection"

# The protections, as Debian's own checker reads them off the shipped
# binaries: a position-independent program, the stack protector, checked
# functions, read-only relocations bound at start. Not control-flow marking:
# Debian 12's C library start files carry none, so no program linked with them
# has it (its instructions are there all the same). Not the checked functions
# in the engine, which has no call they could check (see lintian-overrides).
hardening-check --nocfprotection "$work/contents/usr/bin/quavern" >"$work/hardening.log" 2>&1 ||
    { cat "$work/hardening.log"; fail "hardening-check: the program lacks a protection"; }
for lib in $(find "$work/contents" -name 'libengine-quavern.so.*' -type f); do
    hardening-check --nocfprotection --nofortify "$lib" >>"$work/hardening.log" 2>&1 ||
        { cat "$work/hardening.log"; fail "hardening-check: the engine lacks a protection"; }
done
cat "$work/hardening.log"

# The AppStream metadata with the desktop entry and icon it names, as the
# package holds them. No network: the homepage and screenshot are not fetched.
appstreamcli validate-tree --no-net --pedantic "$work/contents" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log"; fail "appstreamcli validate-tree reports errors or warnings"; }
grep -q '^ *[EW]: ' "$work/appstream.log" && { cat "$work/appstream.log"; fail "appstreamcli validate-tree reports errors or warnings"; }

# 3. Installed with apt-get, its dependencies resolving.
# The paths of the package that already exist now (shared folders such as
# /usr/share/icons/hicolor/16x16/apps) may stay after the purge; no other may.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | grep -vx '/' >"$work/paths"
: >"$work/existing-before"
while read -r p; do
    if [ -e "$p" ] || [ -L "$p" ]; then echo "$p" >>"$work/existing-before"; fi
done <"$work/paths"
apt_get install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
installed || fail "apt-get install ran but the package is not installed"
dpkg -L quavern >"$work/dpkg-L"

# 4. Every part where it belongs.
must_have() {  # file, with a test option for its kind
    grep -qx "$2" "$work/dpkg-L" || fail "$2 is not in the package's file list"
    [ "$1" "$2" ] || fail "$2 is not there ($1)"
}
must_have -x /usr/bin/quavern
engine=$(grep -E '^/usr/lib/(.*/)?quavern/libengine-quavern\.so\.0$' "$work/dpkg-L" || true)
[ -n "$engine" ] || fail "no engine library in a private folder /usr/lib/[<triplet>/]quavern/: $(grep libengine "$work/dpkg-L" || echo none)"
must_have -f "$engine"
must_have -f /usr/share/applications/quavern.desktop
must_have -f /usr/share/metainfo/io.github.quavern.Quavern.metainfo.xml
for size in 16 22 24 32 48 64 128 256; do
    must_have -f "/usr/share/icons/hicolor/${size}x${size}/apps/quavern.png"
    identify -format '%w %h' "/usr/share/icons/hicolor/${size}x${size}/apps/quavern.png" | grep -qx "$size $size" ||
        fail "the ${size}x${size} icon is not $size x $size pixels"
done
must_have -f /usr/share/icons/hicolor/scalable/apps/quavern.svg
must_have -f /usr/share/doc/quavern/copyright
must_have -f /usr/share/doc/quavern/changelog.gz
must_have -f /usr/share/man/man1/quavern.1.gz
grep -qx 'Icon=quavern' /usr/share/applications/quavern.desktop || fail "the desktop entry does not name the icon"
desktop-file-validate /usr/share/applications/quavern.desktop || fail "the installed desktop entry is not valid"

# The program finds its engine without help from the environment.
resolved=$(env -u LD_LIBRARY_PATH ldd /usr/bin/quavern | awk '/libengine-quavern/ {print $3}')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$engine")" ] ||
    fail "the installed program resolves its engine to '$resolved', not $engine"
! env -u LD_LIBRARY_PATH ldd /usr/bin/quavern | grep -q 'not found' || fail "the installed program misses libraries"
echo "installed: /usr/bin/quavern, $engine, icons, metadata, desktop entry, manual page, copyright"

# 5. Started from the system, it shows its file prompt; cancelled there, it ends
#    with status 0 (the end-to-end harness: private Xvfb with openbox).
env -u LD_LIBRARY_PATH QUAVERN_E2E_BINARY=/usr/bin/quavern QUAVERN_E2E_ARTIFACTS="$work/e2e" \
    "$e2e_playback" --gtest_filter='Playback.CancellingThePromptEndsWithNoSoundAndNoMessage' >"$work/e2e.log" 2>&1 ||
    { cat "$work/e2e.log"; fail "the installed program did not show its prompt and end when cancelled"; }
grep -q '\[  PASSED  \] 1 test' "$work/e2e.log" || { cat "$work/e2e.log"; fail "the start-up check did not run"; }
echo "the installed program shows its prompt and ends when it is cancelled"

# 6. Purged: the package is gone and so is every path it brought.
apt_get purge quavern >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
! dpkg-query -W quavern >/dev/null 2>&1 || fail "dpkg still knows the package after the purge"
left=()
while read -r p; do
    grep -qxF "$p" "$work/existing-before" && continue
    if [ -e "$p" ] || [ -L "$p" ]; then left+=("$p"); fi
done <"$work/dpkg-L"
[ ${#left[@]} = 0 ] || fail "left behind after the purge: ${left[*]}"
echo "purged: nothing of the package is left"
