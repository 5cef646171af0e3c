; The Windows installer: the program's folder, one Start menu shortcut, and an
; uninstaller with its Add/Remove Programs entry; nothing else (no desktop
; icon, file types or PATH). For the current user or for all users, chosen on
; a page or, silently, by /CurrentUser or /AllUsers beside /S.
;
; Built by the windows-installer target, which defines:
;   VERSION    the project's version
;   ARCH       win32 or win64
;   FILES      prefix of the generated file lists (FILES-install.nsh and
;              FILES-uninstall.nsh: exactly the staged folder's files; the
;              first also defines SIZE_KB, the folder's size)
;   OUTFILE    the installer to write
;   ICON       the program's icon (.ico), also the installer's and the uninstaller's

!if "${ARCH}" == "win64"
  Target amd64-unicode
  ; A 64-bit program goes under the 64-bit Program Files.
  !define MULTIUSER_USE_PROGRAMFILES64
!else
  Target x86-unicode
!endif

Name "Quavern"
OutFile "${OUTFILE}"
SetCompressor /SOLID lzma
ManifestDPIAware true

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Quavern"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Quavern installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright (C) 2026 The Quavern developers; GPL-3.0-or-later"

; The Add/Remove Programs entry is the only registry key written, under HKCU
; or HKLM by the mode. It also remembers the folder and the mode, so that a
; new version replaces the old one in place and the uninstaller finds both.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quavern"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "Quavern"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh

!define MUI_ABORTWARNING
; The program's own icon on the installer and the uninstaller, as Explorer
; and the download folder show them, and in their windows' title bars.
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Quavern"
  !include "${FILES}-install.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The working folder of the shortcut is the last SetOutPath: $INSTDIR. Its
  ; icon is named, the program's first: the same the program shows.
  CreateShortcut "$SMPROGRAMS\Quavern.lnk" "$INSTDIR\quavern.exe" "" "$INSTDIR\quavern.exe" 0

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Quavern"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "The Quavern developers"
  ; Add/Remove Programs shows the program's first icon.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quavern.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Quavern.lnk"
  !include "${FILES}-uninstall.nsh"
  Delete "$INSTDIR\uninstall.exe"
  ; Not /r: a folder the user chose may hold files of their own.
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
