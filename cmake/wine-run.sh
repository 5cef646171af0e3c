#!/bin/sh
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
# Wine's server ends the processes it kills with SIGQUIT, which a Wine process
# catches per thread once it runs; one that is still starting dies of it
# outright, before any of the program's own code: status 131, no output. A
# server shutting down (30 s after its last program) kills what connects to it
# in its last seconds. That is no result of the program's: it starts again on
# a server of its own once that one is gone. Any other signal is said.
status=0
"$loader" "$@" || status=$?
if [ "$status" -eq 131 ]; then
  echo "wine-run.sh: Wine's server killed $1 as it started; starting it again" >&2
  sleep 5  # the server closes its socket at most 4 s into its shutdown
  start_server
  status=0
  "$loader" "$@" || status=$?
fi
if [ "$status" -gt 128 ]; then
  echo "wine-run.sh: $1 ended by signal $((status - 128))" >&2
fi
exit "$status"
