#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts the program, its engine library (in
# the program's private library folder) and the desktop entry in place, and the
# installed program starts with the engine library of the install tree (no
# library path set).
#
# Usage: install_test.sh BUILD_DIR PREFIX PRIVATE_LIBDIR
set -euo pipefail

build=$1
prefix=$2
libdir=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; fail "cmake --install failed"; }

[ -x "$prefix/bin/quavern" ] || fail "bin/quavern missing"
ls "$prefix/$libdir"/libengine-quavern.so* >/dev/null 2>&1 || fail "$libdir/libengine-quavern.so* missing"
[ -f "$prefix/share/applications/quavern.desktop" ] || fail "share/applications/quavern.desktop missing"
desktop-file-validate "$prefix/share/applications/quavern.desktop" || fail "the installed desktop entry is not valid"

# The engine library is found through the program's own run path.
resolved=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/quavern" | awk '/libengine-quavern/ {print $3}')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$prefix/$libdir")/$(basename "$(readlink -f "$resolved")")" ] ||
    fail "the installed program resolves its engine to '$resolved'"

# Started, it gets as far as the file prompt (it waits there for a user) with
# the installed engine mapped into it.
env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy "$prefix/bin/quavern" \
    >"$prefix/run.out" 2>"$prefix/run.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
started=
for _ in $(seq 100); do
    if grep -q "$(readlink -f "$prefix/$libdir")/libengine-quavern" "/proc/$pid/maps" 2>/dev/null; then started=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
[ -n "$started" ] || { cat "$prefix/run.err" >&2; fail "the installed program did not start with its engine"; }
sleep 0.5
kill -0 "$pid" 2>/dev/null || { cat "$prefix/run.err" >&2; fail "the installed program ended by itself"; }
echo "installed: bin/quavern, $libdir/libengine-quavern.so*, share/applications/quavern.desktop; it starts"
