#!/bin/sh
# package_test.sh LOADER CMAKE OBJDUMP ZIP INSTALLER WORKDIR ICON
#
# The Windows folder, its zip and its installer, under Wine's LOADER in a
# private prefix made in WORKDIR (emptied first), on a private Xvfb display:
#  - the zip holds one folder named after it with the program, the engine,
#    LICENSE, licences, and no DLL that nothing in it imports;
#  - the program starts from that folder unpacked anywhere;
#  - for the current user and then for all users: a silent install lands in
#    the mode's folder with exactly the zip's files and the uninstaller, one
#    Start menu shortcut, and one registry key (Add/Remove Programs); the
#    program starts through the shortcut; a silent uninstall leaves nothing of
#    it in the file system or the registry;
#  - every program and DLL shipped is built to be loaded at a random address,
#    its data never run, and with the stack protector; the installer, the
#    uninstaller, the shortcut and the Add/Remove Programs entry show the
#    program's icon (ICON, as committed).
# Where it lands under Wine (user root, a 64-bit prefix): per user
# C:\users\root\AppData\Local\Programs\Quavern, shortcut in
# C:\users\root\AppData\Roaming\Microsoft\Windows\Start Menu\Programs, key in
# HKCU; all users C:\Program Files (x86)\Quavern for the 32-bit build (C:\Program
# Files\Quavern for the 64-bit one), shortcut in
# C:\ProgramData\Microsoft\Windows\Start Menu\Programs, key in HKLM (for the
# 32-bit build in its 32-bit view, under Software\WOW6432Node).
set -eu
loader="$1" cmake="$2" objdump="$3" zip="$4" installer="$5" work="$6" icon="$7"

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
step() { printf '== %s\n' "$*"; }

[ -f "$zip" ] || fail "no $zip: build the target windows-zip"
[ -f "$installer" ] || fail "no $installer: build the target windows-installer (needs makensis)"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd -P)"

# ---- Wine and a display of the test's own ----------------------------------
# Wine is set up as for every test (scripts/wine.sh): its environment here, the
# prefix made by it below.
wine_sh="$(cd "$(dirname "$0")/../../scripts" && pwd)/wine.sh"
export WINEPREFIX="$work/prefix"
wine_env="$("$wine_sh" "$loader" env)" || fail "no Wine environment from $wine_sh"
while IFS= read -r var; do export "$var"; done <<EOF
$wine_env
EOF
# The machine may have no sound card: SDL's dummy driver stands for one, or
# the program would stop at its engine's start ("Can't initialize device").
export SDL_AUDIODRIVER=dummy

xvfb_pid=""
passed=0
cleanup() {
  set +e
  "$wine_sh" "$loader" end
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  # A prefix is large: kept only to look into a failure.
  [ "$passed" = 1 ] && rm -rf "$WINEPREFIX"
  return 0
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Xvfb picks a free display and writes its number when it is ready.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>"$work/xvfb.log" &
xvfb_pid=$!
i=0
until [ -s "$work/display" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  i=$((i + 1)); [ $i -lt 600 ] || fail "Xvfb wrote no display number"
  sleep 0.2
done
export DISPLAY=":$(cat "$work/display")"

# A Wine program's output goes through a file: the Wine server and its
# background programs, started by whichever program comes first, keep it open
# for as long as they live, and a pipe would wait for them all.
wine() {
  status=0
  "$loader" "$@" </dev/null >"$work/wine.out" 2>>"$work/wine.err" || status=$?
  cat "$work/wine.out"
  return $status
}

step "making the Wine prefix"
"$wine_sh" "$loader" prefix || fail "no Wine prefix made"

# Windows paths as this prefix has them, and their Linux names.
env_path() { wine cmd /c "echo %$1%" | tr -d '\r'; }
# (winepath answers through the prefix's dosdevices links.)
unix_path() { realpath -m "$(wine winepath -u "$1" | tr -d '\r')"; }
drive_c="$WINEPREFIX/drive_c"

# ---- Snapshots: files of drive C:, registry keys, the environment ----------
files_of() { (cd "$drive_c" && find . -type f | sort); }
# Key names of a hive file, and the values of one key (without Wine's time stamps).
keys_of() { grep -o '^\[[^]]*\]' "$WINEPREFIX/$1" | sort; }
values_of() {
  awk -v key="[$2]" 'index($0, key) == 1 { on = 1; next } /^\[/ { on = 0 } on && !/^#/' "$WINEPREFIX/$1"
}
# Wine writes the registry to its files when its server ends: wait for that.
snapshot() {
  "$WINESERVER" -w
  files_of >"$work/$1.files"
  keys_of user.reg >"$work/$1.user-keys"
  keys_of system.reg >"$work/$1.system-keys"
  values_of user.reg 'Environment' >"$work/$1.user-env"
  values_of system.reg 'System\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\Environment' >"$work/$1.system-env"
}
added() { comm -13 "$work/$1.$3" "$work/$2.$3"; }

# ---- Starting the program ------------------------------------------------------
# Starts the program (the Windows path of it or of its shortcut, opened as
# the desktop would), waits for its file prompt's window, closes that as the
# user's close box would (the prompt cancelled, the program ends), and waits
# for the program to end. The bounds are ones only a fault reaches: no window
# in five minutes (it takes seconds), or no end in five.
caption="Select a file to play"
# Wine's own task list is empty, so the Linux processes are read: the
# program's process is named by its Windows path, and it is this test's if it
# runs in this test's prefix (other builds may run theirs at the same time).
running() {
  for cmdline in $(grep -lai 'quavern\.exe' /proc/[0-9]*/cmdline 2>/dev/null); do
    d="${cmdline%/cmdline}"
    tr '\0' '\n' <"$cmdline" 2>/dev/null | head -n 1 | grep -qi 'quavern\.exe$' || continue
    tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
start_program() {
  wine start "$1" >/dev/null || fail "could not start $1: $(cat "$work/wine.err")"
  i=0
  until xdotool search --name "^$caption\$" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $((i % 20)) = 0 ] && ! running; then
      fail "the program ended before its window \"$caption\" appeared"
    fi
    [ $i -lt 600 ] || fail "no window \"$caption\" after 5 minutes"
    sleep 0.5
  done
  running || fail "a window \"$caption\" but no quavern.exe"
  wine taskkill /IM quavern.exe >/dev/null || fail "taskkill found no quavern.exe"
  i=0
  while running; do
    i=$((i + 1)); [ $i -lt 600 ] || fail "the program did not end on its window's close"
    sleep 0.5
  done
  ! xdotool search --name "^$caption\$" >/dev/null 2>&1 || fail "the prompt is still shown"
}

# ---- The zip -------------------------------------------------------------------
step "the zip"
name="$(basename "$zip" .zip)"
mkdir "$work/unpacked at random"
(cd "$work/unpacked at random" && "$cmake" -E tar xf "$zip")
[ "$(ls "$work/unpacked at random")" = "$name" ] || fail "the zip does not hold the one folder $name"
folder="$work/unpacked at random/$name"
(cd "$folder" && find . -type f | sort) >"$work/zip.files"
for f in ./quavern.exe ./libengine-quavern.dll ./LICENSE ./licenses/LIBRARIES.md; do
  grep -qx "$f" "$work/zip.files" || fail "the zip has no $f"
done
# A 32-bit program is tested as on 64-bit Windows, where users run it.
if "$objdump" -p "$folder/quavern.exe" | grep -q '^Magic.*PE32+'; then
  bits=64
else
  bits=32
  [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] || fail "the Wine prefix is not a 64-bit Windows (no syswow64)"
fi
# Every library's licence (its folder under licenses/ holds its texts).
for lib in flac gcc-runtime libogg libopenmpt libsdl2 libsndfile libsoxr libvorbis mpg123 opus opusfile winpthreads; do
  [ -n "$(ls "$folder/licenses/$lib" 2>/dev/null)" ] || fail "no licence texts for $lib"
done
# Programs: the one program only (no tests); DLLs: only those imported by
# something in the folder, the engine by the program.
other_exe="$(grep -i '\.exe$' "$work/zip.files" | grep -vx './quavern.exe' || true)"
[ -z "$other_exe" ] || fail "programs besides quavern.exe: $other_exe"
for f in "$folder"/*.exe "$folder"/*.dll; do
  [ -f "$f" ] && "$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p'
done | tr 'A-Z' 'a-z' | sort -u >"$work/imports"
for dll in "$folder"/*.dll; do
  lower="$(basename "$dll" | tr 'A-Z' 'a-z')"
  grep -qx "$lower" "$work/imports" || fail "$(basename "$dll") is shipped but nothing imports it"
done

# Every program and DLL shipped: loaded at a random address (with the
# relocations that needs), its data never run, and in a 64-bit file the whole
# address space for that randomness; built with the stack protector (it
# imports the check's failure), but for the compiler's own run-time DLLs,
# which come built from Debian's packages.
compiler_runtime="libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll libssp-0.dll"
for pe in "$folder"/*.exe "$folder"/*.dll; do
  [ -f "$pe" ] || continue
  name="$(basename "$pe")"
  "$objdump" -p "$pe" >"$work/pe.txt"
  traits="$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' "$work/pe.txt")"
  wanted="DYNAMIC_BASE NX_COMPAT"
  grep -q '^Magic.*PE32+' "$work/pe.txt" && wanted="$wanted HIGH_ENTROPY_VA"
  for trait in $wanted; do
    printf '%s\n' "$traits" | grep -qw "$trait" || fail "$name lacks $trait"
  done
  ! grep -qi 'relocations stripped' "$work/pe.txt" || fail "$name has no relocations: it cannot move"
  case " $compiler_runtime " in
    *" $name "*) ;;
    *) grep -q '__stack_chk_fail' "$work/pe.txt" || fail "$name is not built with the stack protector" ;;
  esac
done

# A program's first icon group (wrestool and icotool, from icoutils) holds
# the same images as ICON, each the same bytes.
same_icon() {  # FILE WHAT
  rm -rf "$work/icons"
  mkdir -p "$work/icons/want" "$work/icons/got"
  wrestool -x -t14 "$1" -o "$work/icons/got.ico" 2>/dev/null && [ -s "$work/icons/got.ico" ] || fail "$2 has no icon"
  icotool -x -o "$work/icons/got" "$work/icons/got.ico"
  icotool -x -o "$work/icons/want" "$icon"
  (cd "$work/icons/got" && ls | sed 's/^got_//') >"$work/icons/got.list"
  (cd "$work/icons/want" && ls | sed "s/^$(basename "$icon" .ico)_//") >"$work/icons/want.list"
  diff -u "$work/icons/want.list" "$work/icons/got.list" || fail "$2's icon has other images than $icon"
  while read -r image; do
    cmp -s "$work/icons/got/got_$image" "$work/icons/want/$(basename "$icon" .ico)_$image" ||
      fail "$2's icon image $image differs from $icon's"
  done <"$work/icons/want.list"
}
same_icon "$installer" "the installer"

step "the program from the unpacked folder"
# The test's own folder is the working folder: what the program loads comes
# from beside it.
start_program "$(wine winepath -w "$folder/quavern.exe" | tr -d '\r')"

# ---- Install, start, uninstall -------------------------------------------------
installer_win="$(wine winepath -w "$installer" | tr -d '\r')"
# The keys as the installer names them: a 32-bit program's HKLM\Software is
# the registry's 32-bit view, held under Software\WOW6432Node (which reg, run
# as a 32-bit program here, sees as the installer does). The key's line in
# the hive file, without its time stamp, compared regardless of case (Wine
# writes Wow6432Node).
hkcu_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quavern'
hklm_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quavern'
uninstall_line='[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall]'
hklm_uninstall_line="$uninstall_line"
[ "$bits" = 64 ] || hklm_uninstall_line='[Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall]'
lower() { tr 'A-Z' 'a-z'; }

# Little-endian numbers in a file: FILE OFFSET.
u16() { od -An -tu2 -j"$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }

reg_value() {  # KEY VALUE: the value's data, empty if there is none
  wine reg query "$1" /v "$2" | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# MODE (CurrentUser|AllUsers) FOLDER SHORTCUT KEY HIVE: FOLDER and SHORTCUT
# are the Windows paths the mode must use; KEY the uninstall key, in HIVE.
install_cycle() {
  mode="$1" instdir="$2" lnk="$3" key="$4" hive="$5"
  uninstall="$uninstall_line"
  [ "$hive" = user ] || uninstall="$hklm_uninstall_line"
  key_line="${uninstall%]}\\\\Quavern]"
  step "silent install: /S /$mode, into $instdir"
  snapshot before
  wine "$installer_win" /S "/$mode" >/dev/null || fail "the installer failed"
  snapshot installed
  instdir_unix="$(unix_path "$instdir")"
  lnk_unix="$(unix_path "$lnk")"
  [ -d "$instdir_unix" ] || fail "nothing in $instdir"
  (cd "$folder" && find . -type f; echo ./uninstall.exe) | sort >"$work/expected.files"
  (cd "$instdir_unix" && find . -type f | sort) >"$work/instdir.files"
  diff -u "$work/expected.files" "$work/instdir.files" || fail "$instdir does not hold the zip's files and the uninstaller"
  (cd "$folder" && find . -type f) | while read -r f; do
    cmp -s "$folder/$f" "$instdir_unix/$f" || fail "$f differs from the zip's"
  done
  [ -f "$lnk_unix" ] || fail "no Start menu shortcut $lnk"
  same_icon "$instdir_unix/uninstall.exe" "the uninstaller"
  # Nothing else in the file system: the added files are the folder and the shortcut.
  {
    sed "s|^\./|./${instdir_unix#"$drive_c"/}/|" "$work/instdir.files"
    echo "./${lnk_unix#"$drive_c"/}"
  } | sort >"$work/expected-added"
  added before installed files | diff -u "$work/expected-added" - || fail "the installer wrote other files"
  # Nothing else in the registry: one new key, no environment change.
  [ "$(added before installed "$hive-keys" | lower)" = "$(printf '%s' "$key_line" | lower)" ] ||
    fail "new keys in $hive.reg: $(added before installed "$hive-keys"), not $key_line"
  other=user; [ "$hive" = user ] && other=system
  [ -z "$(added before installed "$other-keys")" ] ||
    fail "new keys in $other.reg: $(added before installed "$other-keys")"
  cmp -s "$work/before.user-env" "$work/installed.user-env" &&
    cmp -s "$work/before.system-env" "$work/installed.system-env" || fail "the environment changed"
  [ "$(reg_value "$key" DisplayName)" = Quavern ] || fail "$key has no DisplayName"
  [ "$(reg_value "$key" InstallLocation)" = "$instdir" ] || fail "$key names another folder"
  [ "$(reg_value "$key" UninstallString)" = "\"$instdir\\uninstall.exe\" /$mode" ] ||
    fail "$key: UninstallString is $(reg_value "$key" UninstallString)"
  # Add/Remove Programs and the shortcut show the program's own icon, its first.
  [ "$(reg_value "$key" DisplayIcon)" = "$instdir\\quavern.exe,0" ] ||
    fail "$key: DisplayIcon is $(reg_value "$key" DisplayIcon)"
  # The shortcut (MS-SHLLINK): its flags at byte 20 (HasIconLocation 0x40),
  # the icon's index at byte 56; its strings follow the header, the target's
  # ID list and link information, and the icon's file is the last of them.
  lnk_flags="$(u32 "$lnk_unix" 20)"
  [ $((lnk_flags & 64)) != 0 ] || fail "the shortcut names no icon (flags $lnk_flags)"
  [ "$(od -An -td4 -j56 -N4 "$lnk_unix" | tr -d ' ')" = 0 ] || fail "the shortcut's icon is not the file's first"
  at=76
  [ $((lnk_flags & 1)) = 0 ] || at=$((at + 2 + $(u16 "$lnk_unix" $at)))
  [ $((lnk_flags & 2)) = 0 ] || at=$((at + $(u32 "$lnk_unix" $at)))
  unit=1; [ $((lnk_flags & 128)) = 0 ] || unit=2
  for string in 4 8 16 32; do
    [ $((lnk_flags & string)) = 0 ] || at=$((at + 2 + unit * $(u16 "$lnk_unix" $at)))
  done
  lnk_icon="$(dd if="$lnk_unix" bs=1 skip=$((at + 2)) count=$((unit * $(u16 "$lnk_unix" $at))) 2>/dev/null | tr -d '\0')"
  [ "$lnk_icon" = "$instdir\\quavern.exe" ] || fail "the shortcut's icon is in '$lnk_icon', not the program"

  step "the program through its Start menu shortcut"
  start_program "$lnk"

  step "silent uninstall"
  snapshot started
  wine "$instdir\\uninstall.exe" /S "/$mode" >/dev/null || fail "the uninstaller failed"
  # It runs as a copy in the temporary folder, which Windows deletes at the
  # next restart: wait for it, then restart.
  "$WINESERVER" -w
  wine wineboot -r >/dev/null || true
  snapshot uninstalled
  diff -u "$work/before.files" "$work/uninstalled.files" || fail "files left or written by the uninstall"
  ! wine reg query "$key" >/dev/null || fail "$key is left"
  ! grep -qiF 'Uninstall\\Quavern]' "$WINEPREFIX/$hive.reg" || fail "the uninstall key is left in $hive.reg"
  # The uninstall adds no key (but the empty Uninstall key that Windows always has).
  added started uninstalled "$hive-keys" | grep -vixF "$uninstall" && fail "keys added by the uninstaller"
  return 0
}

profile_local="$(env_path LOCALAPPDATA)"
profile_roaming="$(env_path APPDATA)"
program_data="$(env_path ProgramData)"
if [ "$bits" = 64 ]; then program_files="$(env_path ProgramW6432)"; else program_files="$(env_path 'ProgramFiles(x86)')"; fi
case "$program_files" in
  *%*) fail "the prefix has no Program Files for $bits-bit programs ($program_files)" ;;
esac
install_cycle CurrentUser "$profile_local\\Programs\\Quavern" \
  "$profile_roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Quavern.lnk" "$hkcu_key" user
install_cycle AllUsers "$program_files\\Quavern" \
  "$program_data\\Microsoft\\Windows\\Start Menu\\Programs\\Quavern.lnk" "$hklm_key" system
passed=1
echo "PASS"
