#!/bin/bash
# wine-run.sh LOADER PROGRAM [ARGS...]: runs a Windows program of the build
# under Wine's LOADER (/usr/lib/wine/wine for 32-bit programs, .../wine64 for
# 64-bit ones) in a private Wine prefix: $WINEPREFIX, by default wine-prefix
# beside the program's bin/ folder, made on first use. Wine maps / to drive Z:,
# so the build's Linux paths still work.
set -eu
loader="$1"
shift
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/../wine-prefix"
fi
case "$loader" in
  *64) WINESERVER="${loader%/*}/wineserver64" ;;
  *) WINESERVER="${loader%/*}/wineserver32" ;;
esac
export WINEPREFIX WINELOADER="$loader" WINESERVER
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
# Tests start in parallel: one of them makes the prefix, the others wait.
start_server() {
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$loader" wineboot -i >/dev/null 2>&1 9>&- || true
      "$WINESERVER" -w  # until the prefix is written
    fi
    # One server for the whole test run, kept 30 s past its last program rather
    # than started again for each of them (it refuses when one already runs).
    # It must not inherit the lock, or it would hold it for its whole life.
    if "$WINESERVER" -p30 >/dev/null 2>&1 9>&-; then
      # A new server. Wine's background programs (services, devices, desktop)
      # live as long as it does and keep the output of the program that started
      # them open: started by a test, they would hold CTest on that test until
      # the server ends. Started here, they hold nothing.
      "$loader" wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
  ) 9>"$WINEPREFIX.lock"
}
start_server
# Our programs print before they do anything else (GoogleTest names what it
# runs; a listing is output too). One that fails without a byte on its output
# never reached its own code: Wine did not start it (with its messages off, a
# DLL it cannot load ends the program silently). That happened once in CI, a
# test failing after 0.07 s where its siblings took 0.3 s or more. It is no
# result of the program's, so the program is started once more, on a server
# started afresh if the one before was shutting down. Each such start is said,
# and noted in $WINEPREFIX.retries, which the test command shows.
first="$(mktemp "$WINEPREFIX.first.XXXXXX")"
trap 'rm -f "$first"' EXIT
run() {
  # The output passes on as it comes; its first byte goes to $first as well
  # (tee empties it first, so a second start sees only its own).
  "$loader" "$@" | { head -c1 | tee "$first"; cat; }
  return "${PIPESTATUS[0]}"
}
status=0
run "$@" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$first" ]; then
  said="$1 ended with status $status before it printed anything; started again"
  echo "wine-run.sh: $said" >&2
  echo "$(date -u +%FT%TZ) $said" >>"$WINEPREFIX.retries"
  sleep 5  # a server shutting down closes its socket at most 4 s into it
  start_server
  status=0
  run "$@" || status=$?
fi
if [ "$status" -gt 128 ]; then
  echo "wine-run.sh: $1 ended by signal $((status - 128))" >&2
fi
exit "$status"
