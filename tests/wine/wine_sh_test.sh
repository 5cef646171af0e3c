#!/bin/bash
# wine_sh_test.sh WINE_SH: scripts/wine.sh against a stand-in for Wine (a
# loader and a server that log what they are asked and make a prefix of three
# registry files), so that what the real Wine seldom does (a program it did not
# start, a prefix left half made, programs racing to make the prefix) is done
# on every run.
set -eu
wine_sh="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

fake="$tmp/wine"
mkdir -p "$fake"
export FAKE_LOG="$tmp/log"
cat >"$fake/wine64" <<'LOADER'
#!/bin/sh
echo "wine64 $*" >>"$FAKE_LOG"
case "$(basename "$1")" in
  wineboot)
    if [ "${2:-}" = -i ]; then
      sleep "${FAKE_BOOT_SECONDS:-0}"
      for f in system.reg user.reg userdef.reg; do echo "made $f" >"$WINEPREFIX/$f"; done
    fi ;;
  prints.exe) echo "output of $*"; exit "$2" ;;
  silent.exe) exit 7 ;;
  # Silent and failing the first time only, as a program Wine did not start.
  silent-once.exe)
    if [ -f "$WINEPREFIX.started" ]; then echo ok; else : >"$WINEPREFIX.started"; exit 1; fi ;;
  signalled.exe) kill -TERM $$ ;;
esac
LOADER
cat >"$fake/wineserver64" <<'SERVER'
#!/bin/sh
echo "wineserver64 $*" >>"$FAKE_LOG"
case "$1" in
  -p30) [ ! -f "$WINEPREFIX.server" ] || exit 1; : >"$WINEPREFIX.server" ;;  # refused while one runs
  -k) rm -f "$WINEPREFIX.server" ;;
esac
SERVER
chmod +x "$fake/wine64" "$fake/wineserver64"
loader="$fake/wine64"
logged() { grep -cxF "$1" "$FAKE_LOG" || true; }

# The environment: the loader's own server, messages off unless asked for, the
# one set of DLL overrides.
export WINEPREFIX="$tmp/p"
env="$(env -u WINEDEBUG "$wine_sh" "$loader" env)"
expected="WINEPREFIX=$tmp/p
WINELOADER=$loader
WINESERVER=$fake/wineserver64
WINEDEBUG=-all
WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"
[ "$env" = "$expected" ] || fail "env printed: $env"
WINEDEBUG=+seh "$wine_sh" "$loader" env | grep -qx 'WINEDEBUG=+seh' || fail "a caller's WINEDEBUG is not kept"

# Programs started together on a fresh prefix: one makes it while the others
# wait, one server is started (with Wine's background programs), each
# program's output and status pass through. WINEPREFIX defaults to the one
# beside the program's bin/ folder.
mkdir -p "$tmp/build/bin"
: >"$FAKE_LOG"
for i in 1 2 3 4; do
  (s=0; FAKE_BOOT_SECONDS=1 env -u WINEPREFIX "$wine_sh" "$loader" run "$tmp/build/bin/prints.exe" "$i" \
     >"$tmp/out$i" 2>"$tmp/err$i" || s=$?; echo $s >"$tmp/status$i") &
done
wait
prefix="$tmp/build/wine-prefix"
for i in 1 2 3 4; do
  [ "$(cat "$tmp/status$i")" = "$i" ] || fail "run $i ended with $(cat "$tmp/status$i"), not its program's $i"
  [ "$(cat "$tmp/out$i")" = "output of $tmp/build/bin/prints.exe $i" ] || fail "run $i printed $(cat "$tmp/out$i")"
done
[ "$(logged "wine64 wineboot -i")" = 1 ] || fail "the prefix was made $(logged "wine64 wineboot -i") times"
[ "$(logged "wine64 wineboot")" = 1 ] || fail "the background programs were started $(logged "wine64 wineboot") times"
[ -f "$prefix/.quavern-prefix-made" ] || fail "the prefix is not marked as made"
for f in system.reg user.reg userdef.reg; do
  cmp -s "$prefix/$f" "$prefix/$f.as-made" || fail "$f is not kept as made"
done
[ ! -e "$prefix.retries" ] || fail "programs that printed were started again: $(cat "$prefix.retries")"

# A program that fails before printing anything is started once more, said and
# noted; one that fails again keeps its status; a signal is said.
: >"$FAKE_LOG"
out="$("$wine_sh" "$loader" run silent-once.exe 2>"$tmp/err")" || fail "started again, the program's success is lost"
[ "$out" = ok ] || fail "the second start printed '$out'"
grep -q 'silent-once.exe ended with status 1 before it printed anything; started again' "$tmp/err" ||
  fail "the start again was not said: $(cat "$tmp/err")"
[ "$(wc -l <"$WINEPREFIX.retries")" = 1 ] || fail "the start again was not noted once"
status=0
"$wine_sh" "$loader" run silent.exe 2>/dev/null || status=$?
[ "$status" = 7 ] || fail "a program failing twice ended with $status, not 7"
[ "$(logged "wine64 silent.exe")" = 2 ] || fail "a silent failure was started $(logged "wine64 silent.exe") times, not twice"
[ "$(wc -l <"$WINEPREFIX.retries")" = 2 ] || fail "the second start again was not noted"
status=0
"$wine_sh" "$loader" run signalled.exe 2>"$tmp/err" || status=$?
[ "$status" = 143 ] || fail "a program ended by SIGTERM gave status $status"
grep -q 'signalled.exe ended by signal 15' "$tmp/err" || fail "the signal was not said: $(cat "$tmp/err")"
"$wine_sh" "$loader" again "a harness's program" 2>"$tmp/err"
grep -q "a harness's program" "$WINEPREFIX.retries" && grep -q "a harness's program" "$tmp/err" ||
  fail "again neither said nor noted it"

# reset: the server ended, the registry as made.
echo "written by a test" >>"$WINEPREFIX/user.reg"
: >"$FAKE_LOG"
"$wine_sh" "$loader" reset
[ "$(cat "$WINEPREFIX/user.reg")" = "made user.reg" ] || fail "reset left user.reg as: $(cat "$WINEPREFIX/user.reg")"
[ "$(logged "wineserver64 -k")" = 1 ] || fail "reset did not end the server"

# A prefix left half made (its maker killed) is made again from nothing; a
# prefix this script did not start to make (made by Wine elsewhere) is kept,
# with what it holds.
export WINEPREFIX="$tmp/half"
mkdir -p "$WINEPREFIX"
echo junk >"$WINEPREFIX/junk"
: >"$WINEPREFIX.making"
"$wine_sh" "$loader" prefix
[ ! -e "$WINEPREFIX/junk" ] || fail "a half-made prefix was not made again from nothing"
[ -f "$WINEPREFIX/.quavern-prefix-made" ] && [ ! -e "$WINEPREFIX.making" ] || fail "the remade prefix is not marked as made"
export WINEPREFIX="$tmp/theirs"
mkdir -p "$WINEPREFIX"
echo mine >"$WINEPREFIX/keep"
"$wine_sh" "$loader" prefix
[ "$(cat "$WINEPREFIX/keep" 2>/dev/null)" = mine ] || fail "a prefix not made here lost its files"
[ -f "$WINEPREFIX/.quavern-prefix-made" ] || fail "a prefix not made here is not marked as made"

# A 32-bit loader: with 64-bit Wine beside it, the prefix is a 64-bit one (as
# 64-bit Windows, where 32-bit programs run under WoW64), made by 64-bit Wine
# and served by its server; with 32-bit Wine alone, the loader's own. The
# program runs under the loader given, either way.
cat >"$tmp/loader32" <<'LOADER'
#!/bin/sh
echo "wine $*" >>"$FAKE_LOG"
case "$(basename "$1")" in
  wineboot)
    if [ "${2:-}" = -i ]; then
      for f in system.reg user.reg userdef.reg; do echo "made $f" >"$WINEPREFIX/$f"; done
    fi ;;
  prints.exe) echo "output of $*"; exit "$2" ;;
esac
LOADER
mkdir -p "$tmp/wine32"
cp "$tmp/loader32" "$fake/wine"
cp "$tmp/loader32" "$tmp/wine32/wine"
sed 's/wineserver64/wineserver32/' "$fake/wineserver64" >"$tmp/wine32/wineserver32"
chmod +x "$fake/wine" "$tmp/wine32/wine" "$tmp/wine32/wineserver32"
for case in "$fake wine64 wineserver64" "$tmp/wine32 wine wineserver32"; do
  set -- $case
  dir="$1" maker="$2" server="$3"
  export WINEPREFIX="$tmp/p32-$maker"
  : >"$FAKE_LOG"
  env -u WINEDEBUG "$wine_sh" "$dir/wine" env | grep -qx "WINESERVER=$dir/$server" ||
    fail "a 32-bit loader beside $maker is not served by $server"
  out="$("$wine_sh" "$dir/wine" run prints.exe 5)" && status=0 || status=$?
  [ "$status" = 5 ] && [ "$out" = "output of prints.exe 5" ] || fail "beside $maker: the program gave $status, '$out'"
  [ "$(logged "$maker wineboot -i")" = 1 ] || fail "beside $maker: the prefix was not made by $maker"
  [ "$(logged "wine prints.exe 5")" = 1 ] || fail "beside $maker: the program did not run under the 32-bit loader"
  [ "$(logged "$server -p30")" = 1 ] || fail "beside $maker: the server was not $server"
done

[ "$fails" = 0 ] || exit 1
echo PASS
