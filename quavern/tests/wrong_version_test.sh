#!/usr/bin/env bash
# The program started against an engine library that reports another version:
# an ownerless error box "An incorrect version of BASS.DLL was loaded" with the
# default caption appears, no program window is ever shown, and once the box is
# dismissed the process ends with status 0.
#
# Usage: wrong_version_test.sh PROGRAM WRONG_ENGINE_DIR MESSAGEBOX_PROBE WORK_DIR
set -euo pipefail

program=$1
wrong_dir=$2
probe=$3
work=$4
expected_text="An incorrect version of BASS.DLL was loaded"

rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The program really loads the other build of the engine.
resolved=$(LD_LIBRARY_PATH="$wrong_dir" ldd "$program" | awk '/libengine-quavern/ {print $3}')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$wrong_dir")/$(basename "$(readlink -f "$resolved")")" ] ||
    fail "the program resolves the engine to '$resolved', not to $wrong_dir"
echo "engine resolved to $resolved"

# 2. A private X server (its number chosen by the server) and a window manager.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 0.5
export QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=dummy
unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS

# Waits for one visible window named exactly $1; prints its id.
wait_window() {
    local id
    for _ in $(seq 200); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.05
    done
    return 1
}
# Captures the contents of window $1 into file $2, once the window is active.
capture() {
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
    sleep 0.3
    import -window "$1" "$2"
}

# 3. The program, with the other engine first on the library path. A watcher
#    notes any window "Quavern" that becomes visible while it runs.
LD_LIBRARY_PATH="$wrong_dir" "$program" >"$work/program.out" 2>"$work/program.err" &
program_pid=$!
pids+=($program_pid)
(
    while kill -0 "$program_pid" 2>/dev/null; do
        if xdotool search --onlyvisible --name '^Quavern$' >/dev/null 2>&1; then echo shown >"$work/quavern_shown"; fi
        sleep 0.05
    done
) &
pids+=($!)

box=$(wait_window Error) || fail "no message box with the default caption \"Error\" appeared"
echo "message box: window $box"

# Its owner: none, or at most a hidden helper window, never the program's window.
transient=$(xprop -id "$box" WM_TRANSIENT_FOR 2>/dev/null | grep -o '0x[0-9a-f]*' || true)
if [ -n "$transient" ]; then
    owner_name=$(xdotool getwindowname "$transient" 2>/dev/null || true)
    [ "$owner_name" != "Quavern" ] || fail "the message box is owned by the program's window"
    xwininfo -id "$transient" 2>/dev/null | grep -q 'Map State: IsViewable' &&
        fail "the message box is owned by a visible window ($transient, \"$owner_name\")"
fi
capture "$box" "$work/program_box.png"

# 4. The text: the same box drawn by the toolkit with the expected text looks
#    the same, pixel for pixel; one with another text does not.
probe_box() {
    "$probe" "$1" >/dev/null 2>&1 &
    local pid=$! id
    id=$(wait_window Error) || { kill "$pid"; fail "the probe's message box did not appear"; }
    capture "$id" "$2"
    xdotool windowactivate --sync "$id" key --clearmodifiers Return >/dev/null 2>&1 || true
    wait "$pid" || true
}
[ -z "$(xdotool search --onlyvisible --name '^Error$' | grep -v "^$box\$" || true)" ] || fail "more than one message box"
xdotool windowminimize --sync "$box" >/dev/null 2>&1 || true
probe_box "$expected_text" "$work/expected_box.png"
probe_box "Can't initialize device" "$work/other_box.png"
xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
differing() { compare -metric AE "$1" "$2" null: 2>&1 || true; }
[ "$(differing "$work/expected_box.png" "$work/other_box.png")" != 0 ] ||
    fail "the comparison cannot tell two texts apart"
[ "$(differing "$work/program_box.png" "$work/expected_box.png")" = 0 ] ||
    fail "the program's message box does not show \"$expected_text\" ($(differing "$work/program_box.png" "$work/expected_box.png") pixels differ)"
echo "message box text: \"$expected_text\""

# 5. Dismissed, the program ends at once with status 0, never having shown its window.
xdotool windowactivate --sync "$box" key --clearmodifiers Return
status=0
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$program_pid" 2>/dev/null && fail "the program still runs 5 s after the box was dismissed"
wait "$program_pid" || status=$?
[ "$status" = 0 ] || fail "exit status $status, expected 0"
[ ! -e "$work/quavern_shown" ] || fail "a window \"Quavern\" was shown"
echo "exit status 0, no window \"Quavern\" shown"
