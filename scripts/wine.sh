#!/bin/bash
# wine.sh LOADER COMMAND [ARGS...]: how the tests run Windows programs under
# Wine, in one place. LOADER is Wine's loader (/usr/lib/wine/wine64 for 64-bit
# programs, /usr/lib/wine/wine for 32-bit ones); the prefix is $WINEPREFIX,
# private to the build or the test. Where 64-bit Wine is installed beside the
# loader, the prefix is a 64-bit one and its server 64-bit Wine's, whichever
# the loader: a 32-bit program then runs as on 64-bit Windows (WoW64: its own
# Program Files (x86), its registry view under WOW6432Node). Wine maps / to
# drive Z:, so Linux paths still work. Commands:
#
#   run PROGRAM [ARGS...]  runs the program (CTest's emulator for the Windows
#                          build): the prefix is made on first use and one
#                          server is shared by the whole test run; a program
#                          that Wine did not start is started once more.
#                          $WINEPREFIX defaults to wine-prefix beside the
#                          program's bin/ folder.
#   env                    prints the environment Wine's programs run in, a
#                          NAME=value a line, for callers that start them
#                          themselves.
#   prefix                 makes the prefix unless it is made.
#   reset                  ends the prefix's server and puts its registry back
#                          as it was made: what one test's programs wrote there
#                          does not reach the next.
#   end                    ends the prefix's server with every program in it,
#                          and waits for them.
#   again WHAT             for a caller that starts a program once more because
#                          Wine did not start it: says so, notes it in
#                          $WINEPREFIX.retries (which the test command shows),
#                          and waits for a server that was shutting down to go.
set -eu
[ $# -ge 2 ] || { echo "usage: wine.sh LOADER run|env|prefix|reset|end|again [ARGS...]" >&2; exit 2; }
loader="$1"
command="$2"
shift 2
if [ "$command" = run ] && [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/../wine-prefix"
fi
[ -n "${WINEPREFIX:-}" ] || { echo "wine.sh: WINEPREFIX is not set" >&2; exit 2; }
# One server serves a prefix's 32- and 64-bit programs alike, and only a
# 64-bit one serves both; the prefix is made by the loader of its own width.
wine_dir="${loader%/*}"
if [ -x "$wine_dir/wine64" ] && [ -x "$wine_dir/wineserver64" ]; then
  prefix_loader="$wine_dir/wine64"
  WINESERVER="$wine_dir/wineserver64"
else
  prefix_loader="$loader"
  WINESERVER="$wine_dir/wineserver32"
fi
export WINEPREFIX WINELOADER="$loader" WINESERVER
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts (the tests need neither); and no Linux
# menu entries for the prefix's programs and shortcuts, which Wine's menu
# builder would otherwise write into this machine's home folder.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Written last when the prefix is made; and beside it while it is being made,
# so that a prefix left half made (its maker killed) is made again from nothing.
made="$WINEPREFIX/.quavern-prefix-made"
making="$WINEPREFIX.making"
# The registry files, and the suffix of their copies as the prefix was made.
registry="system.reg user.reg userdef.reg"
as_made=.as-made

# The prefix's server and everything it runs, ended and waited for. Wine's
# programs here never inherit the lock (fd 9), or they would hold it for as
# long as they live.
end_server() {
  "$WINESERVER" -k >/dev/null 2>&1 9>&- || true
  "$WINESERVER" -w >/dev/null 2>&1 9>&- || true
}

# Under the lock. Wine's first start in a prefix writes its registry and its
# programs, which takes far longer than any later start.
make_prefix() {
  [ -f "$made" ] && return 0
  end_server
  [ ! -f "$making" ] || rm -rf "$WINEPREFIX"
  : >"$making"
  mkdir -p "$WINEPREFIX"
  "$prefix_loader" wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
  "$WINESERVER" -w 9>&-  # until the prefix is written
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine.sh: the Wine prefix $WINEPREFIX could not be made" >&2
    return 1
  fi
  for f in $registry; do cp "$WINEPREFIX/$f" "$WINEPREFIX/$f$as_made"; done
  : >"$made"
  rm -f "$making"
}

# Under the lock. One server for the whole test run, kept 30 s past its last
# program rather than started again for each of them (it refuses when one
# already runs).
start_server() {
  if "$WINESERVER" -p30 >/dev/null 2>&1 9>&-; then
    # A new server. Wine's background programs (services, devices, desktop)
    # live as long as it does and keep the output of the program that started
    # them open: started by a test, they would hold CTest on that test until
    # the server ends. Started here, they hold nothing.
    "$prefix_loader" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
}

# Runs "$@" holding the prefix's lock: programs started in parallel (CTest's)
# wait for the one making the prefix.
locked() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    "$@"
  ) 9>"$WINEPREFIX.lock"
}

# Says and notes a start again, then waits: a server shutting down closes its
# socket at most 4 s into it, and a program started meanwhile fails as the
# first one did.
again() {
  echo "wine.sh: $1" >&2
  echo "$(date -u +%FT%TZ) $1" >>"$WINEPREFIX.retries"
  sleep 5
}

reset_registry() {
  end_server
  for f in $registry; do cp "$WINEPREFIX/$f$as_made" "$WINEPREFIX/$f"; done
}

prefix_and_server() {
  make_prefix
  start_server
}

# Our programs print before they do anything else (GoogleTest names what it
# runs; a listing is output too). One that fails without a byte on its output
# never reached its own code: Wine did not start it (with its messages off, a
# DLL it cannot load ends the program silently; windows/NOTES.md tells when
# that was seen). It is no result of the program's, so the program is started
# once more, on a server started afresh if the one before was shutting down.
run() {
  locked prefix_and_server
  first="$(mktemp "$WINEPREFIX.first.XXXXXX")"
  trap 'rm -f "$first"' EXIT
  status=0
  run_once "$@" || status=$?
  if [ "$status" -ne 0 ] && [ ! -s "$first" ]; then
    again "$1 ended with status $status before it printed anything; started again"
    locked start_server
    status=0
    run_once "$@" || status=$?
  fi
  if [ "$status" -gt 128 ]; then
    echo "wine.sh: $1 ended by signal $((status - 128))" >&2
  fi
  return "$status"
}

# The output passes on as it comes; its first byte goes to $first as well (tee
# empties it first, so a second start sees only its own).
run_once() {
  "$loader" "$@" | { head -c1 | tee "$first"; cat; }
  return "${PIPESTATUS[0]}"
}

case "$command" in
  run) run "$@" ;;
  env)
    for v in WINEPREFIX WINELOADER WINESERVER WINEDEBUG WINEDLLOVERRIDES; do
      printf '%s=%s\n' "$v" "${!v}"
    done
    ;;
  prefix) locked make_prefix ;;
  reset) locked reset_registry ;;
  end) end_server ;;
  again) again "$1" ;;
  *) echo "wine.sh: no command $command" >&2; exit 2 ;;
esac
