#!/usr/bin/env bash
# Which Windows build the test command tests under Wine: prints i686 (the
# product, under 32-bit Wine) where this kernel runs 32-bit x86 programs, and
# x86_64 (its 64-bit twin) where it does not; on stderr one line saying which
# and why. Wine runs a 32-bit Windows program as a 32-bit Linux process, so the
# question is asked of the kernel itself: a 32-bit program of a few bytes
# (written here, needing no 32-bit library) is run and must end with its own
# status. A setting (a kernel's config, /proc) would not show a kernel booted
# without IA-32 emulation, nor a container that forbids it.
#
# Usage: scripts/windows-arch.sh
#        QUAVERN_WINDOWS_ARCH=i686|x86_64 chooses without asking the kernel.
set -euo pipefail
say() { echo "Windows tests: $*" >&2; }

case "${QUAVERN_WINDOWS_ARCH:-}" in
  i686 | x86_64)
    say "the $QUAVERN_WINDOWS_ARCH build, as QUAVERN_WINDOWS_ARCH asks"
    echo "$QUAVERN_WINDOWS_ARCH"
    exit 0
    ;;
  "") ;;
  *) echo "QUAVERN_WINDOWS_ARCH is '$QUAVERN_WINDOWS_ARCH', not i686 or x86_64" >&2; exit 2 ;;
esac

# In the source tree, not in the temporary folder: that may forbid running
# programs, which would read as a kernel that refuses them.
root="$(cd "$(dirname "$0")/.." && pwd)"
probe="$(mktemp "$root/.probe32.XXXXXX")"
trap 'rm -f "$probe"' EXIT
# A static i386 ELF program (one loadable segment at 0x08048000, entry after
# the 52-byte header and the 32-byte segment entry) whose code is
# exit(42) through int 0x80: mov eax, 1; mov ebx, 42; int 0x80.
printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$probe"
printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' >>"$probe"
printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' >>"$probe"
printf '\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08' >>"$probe"
printf '\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00' >>"$probe"
printf '\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >>"$probe"
chmod +x "$probe"
status=0
why="$( ("$probe") 2>&1)" || status=$?
if [ "$status" = 42 ]; then
  say "the 32-bit build (i686), the product, under 32-bit Wine: this kernel runs 32-bit programs"
  echo i686
else
  why="$(printf '%s' "$why" | head -n 1)"
  why="${why##*: }"  # the system's reason, e.g. "Exec format error"
  say "the 64-bit build (x86_64) in place of the 32-bit product: this kernel does not run 32-bit programs (a 32-bit test program ended with status $status${why:+: $why})"
  echo x86_64
fi
