#!/usr/bin/env bash
# Usage: scripts/test.sh [quick]
#
# With no argument (what CI runs): installs what is missing, checks the
# format, builds everything with warnings as errors and runs every test:
#  0. clang-format-14 would change no C or C++ file (scripts/check-format.sh);
#  1. the main build: unit, engine, and end-to-end tests (Xvfb, a window
#     manager and SDL's disk audio driver are started by the tests themselves);
#  2. a ThreadSanitizer build running the tests labelled "threads", and the
#     end-to-end shutdown tests against the sanitized binary;
#  3. an AddressSanitizer+UBSan build with clang, running the fuzzer briefly
#     and the end-to-end shutdown tests against the sanitized binary;
#  4. the engine, the toolkit and the program for Windows: the 32-bit product
#     under 32-bit Wine where this kernel runs 32-bit programs, else its 64-bit
#     twin under 64-bit Wine (scripts/windows-arch.sh decides, by running one,
#     and says which and why); the libraries cross-built from Debian's source
#     packages (cached in ~/.cache), the engine DLL, quavern.exe and their
#     tests, run under Wine in a private 64-bit prefix on the main build's
#     fixtures and reference decodes, with a private X server (Wine makes no
#     windows without one); what ships, the program's zip and its installer,
#     installed, started and uninstalled under Wine for one user and for all
#     users; then the end-to-end tests of the main build against quavern.exe,
#     under Wine in a prefix of their own;
#  5. the Debian package of the main build: lintian, installed with apt-get,
#     started, purged (it changes the system, so it runs on its own).
#
# quick: the loop of everyday work, a few minutes: the format check, the main
# build (warnings as errors) and its unit and engine tests, without the
# end-to-end tests, the sanitizer and Windows builds and the package. It
# installs nothing: the packages the full run installs must be there.
#
# QUAVERN_JOBS sets how many compilers and tests run at once (default: the
# machine's processors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QUAVERN_JOBS:-$(nproc)}"
# A compiler cache, where the machine has one, spares rebuilding what has not
# changed since the last run; a fresh machine has none and builds everything.
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

case "${1:-}" in
  quick)
    quick_start=$SECONDS
    scripts/check-format.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERN_WERROR=ON "${cache[@]}"
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs" -LE 'e2e|fuzz|package'
    echo "Quick tier: $((SECONDS - quick_start)) s"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: $0 [quick]" >&2
    exit 2
    ;;
esac

# Which Windows build stage 4 tests, and why, said now and again there.
said="$(mktemp)"
windows_arch="$(scripts/windows-arch.sh 2>"$said")"
windows_why="$(cat "$said")"
rm -f "$said"
echo "$windows_why"
scripts/deps.sh test "$windows_arch"
scripts/check-format.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERN_WERROR=ON "${cache[@]}"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" -LE 'fuzz|package|e2e-windows'

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERN_WERROR=ON -DQUAVERN_SANITIZE=thread -DQUAVERN_BUILD_BENCH=OFF "${cache[@]}"
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -L threads
QUAVERN_E2E_BINARY="$PWD/build-tsan/quavern/quavern" \
  ctest --test-dir build --output-on-failure -L e2e-sanitize

CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERN_WERROR=ON \
  -DQUAVERN_SANITIZE=address -DQUAVERN_BUILD_FUZZ=ON -DQUAVERN_BUILD_BENCH=OFF "${cache[@]}"
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -L fuzz
QUAVERN_E2E_BINARY="$PWD/build-asan/quavern/quavern" \
  ctest --test-dir build --output-on-failure -L e2e-sanitize

windows_start=$SECONDS
echo "$windows_why"
case "$windows_arch" in
  i686) windows_build=build-win32 ;;
  x86_64) windows_build=build-win64 ;;
esac
prefix="$(scripts/windows-deps.sh "$windows_arch")"
cmake -S . -B "$windows_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERN_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$windows_arch.cmake" \
  -DQUAVERN_WINDOWS_PREFIX="$prefix" -DQUAVERN_LINUX_BUILD_DIR="$PWD/build" "${cache[@]}"
cmake --build "$windows_build" -j"$jobs"
rm -f "$windows_build/wine-prefix.retries"
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir "$windows_build" --output-on-failure -j"$jobs"
if [ -s "$windows_build/wine-prefix.retries" ]; then
  echo "Windows test programs that Wine did not start, started again:"
  cat "$windows_build/wine-prefix.retries"
fi
windows_e2e_start=$SECONDS
cmake -S . -B build -DQUAVERN_E2E_WINDOWS_BUILD_DIR="$PWD/$windows_build"
cmake --build build -j"$jobs"
rm -f build/tests/e2e/wine-prefix.retries
ctest --test-dir build --output-on-failure -L e2e-windows
if [ -s build/tests/e2e/wine-prefix.retries ]; then
  echo "Windows programs of the end-to-end tests that Wine did not start, started again:"
  cat build/tests/e2e/wine-prefix.retries
fi
echo "$windows_why"
echo "Windows part ($windows_arch): $((SECONDS - windows_start)) s, of which the end-to-end tests $((SECONDS - windows_e2e_start)) s"

ctest --test-dir build --output-on-failure -L package
