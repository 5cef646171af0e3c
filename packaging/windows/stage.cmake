# Lays out the folder that ships on Windows, from scratch each time, and the
# installer's file lists for it. Run at build time:
#
#   cmake -DSTAGE_DIR=... -DENTRIES=prog.exe;engine.dll -DSEARCH_DIR=<bin>
#         -DOBJDUMP=... -DSTRIP=... -DLICENSES_DIR=... -DLICENSE_FILE=...
#         -DNSIS_LISTS=<prefix of the two .nsh files> -P stage.cmake
#
# Only the DLLs that the entries import, directly or through one another, are
# taken from SEARCH_DIR (the build's bin folder also holds the tests and every
# DLL of the libraries' prefix, some of which nothing here loads). Every import
# must be either one of those or a DLL that Windows itself has; anything else
# would fail to start on a user's machine, so it stops the build here.
cmake_minimum_required(VERSION 3.25)

foreach(var STAGE_DIR ENTRIES SEARCH_DIR OBJDUMP STRIP LICENSES_DIR LICENSE_FILE NSIS_LISTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage.cmake: ${var} is not set")
  endif()
endforeach()

# DLLs of Windows itself (lower case). A new import of the program, the engine
# or a library lands here only if Windows has it on every version we run on;
# otherwise it ships from the libraries' prefix.
set(system_dlls
  advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll
  dwmapi.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll
  oleaut32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll
  version.dll winmm.dll ws2_32.dll)

function(dll_imports file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file}
    OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed: ${err}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Breadth-first over the imports. File names are compared without case, as
# Windows does; shipped under the name the import uses in SEARCH_DIR.
set(queue "")
set(shipped "")
foreach(entry IN LISTS ENTRIES)
  if(NOT EXISTS "${entry}")
    message(FATAL_ERROR "stage.cmake: ${entry} does not exist")
  endif()
  list(APPEND queue "${entry}")
  get_filename_component(name "${entry}" NAME)
  string(TOLOWER "${name}" lower)
  list(APPEND shipped "${lower}")
endforeach()
set(files "${queue}")
set(missing "")
while(queue)
  list(POP_FRONT queue file)
  dll_imports("${file}" imports)
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" lower)
    if(lower IN_LIST shipped OR lower IN_LIST system_dlls OR lower MATCHES "^api-ms-win-")
      continue()
    endif()
    file(GLOB candidates "${SEARCH_DIR}/*.dll")
    set(found "")
    foreach(candidate IN LISTS candidates)
      get_filename_component(cname "${candidate}" NAME)
      string(TOLOWER "${cname}" clower)
      if(clower STREQUAL lower)
        set(found "${candidate}")
        break()
      endif()
    endforeach()
    if(found)
      list(APPEND shipped "${lower}")
      list(APPEND files "${found}")
      list(APPEND queue "${found}")
    else()
      get_filename_component(by "${file}" NAME)
      list(APPEND missing "${import} (imported by ${by})")
    endif()
  endforeach()
endwhile()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "Neither in ${SEARCH_DIR} nor a Windows system DLL:\n  ${text}")
endif()

file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}")
foreach(file IN LISTS files)
  file(COPY "${file}" DESTINATION "${STAGE_DIR}")
  get_filename_component(name "${file}" NAME)
  # What ships carries no debugging sections (the build's own are large).
  execute_process(COMMAND ${STRIP} "${STAGE_DIR}/${name}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${STRIP} ${name} failed")
  endif()
endforeach()
file(COPY "${LICENSES_DIR}/" DESTINATION "${STAGE_DIR}/licenses")
file(COPY "${LICENSE_FILE}" DESTINATION "${STAGE_DIR}")

# The installer writes exactly these files and the uninstaller removes exactly
# these, folder by folder from the deepest, and no folder that still holds
# something it did not write (a user may install into a folder of their own).
file(GLOB_RECURSE staged RELATIVE "${STAGE_DIR}" "${STAGE_DIR}/*")
list(SORT staged)
set(install "")
set(uninstall "")
set(dirs "")
set(outdir "-")
foreach(rel IN LISTS staged)
  string(REPLACE "/" "\\" win "${rel}")
  get_filename_component(dir "${rel}" DIRECTORY)
  if(NOT dir STREQUAL outdir)
    set(outdir "${dir}")
    string(REPLACE "/" "\\" windir "${dir}")
    if(dir)
      string(APPEND install "SetOutPath \"$INSTDIR\\${windir}\"\n")
    else()
      string(APPEND install "SetOutPath \"$INSTDIR\"\n")
    endif()
  endif()
  string(APPEND install "File \"${STAGE_DIR}/${rel}\"\n")
  string(APPEND uninstall "Delete \"$INSTDIR\\${win}\"\n")
  while(dir)
    list(APPEND dirs "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES dirs)
list(SORT dirs)
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  string(REPLACE "/" "\\" windir "${dir}")
  string(APPEND uninstall "RMDir \"$INSTDIR\\${windir}\"\n")
endforeach()
string(APPEND install "SetOutPath \"$INSTDIR\"\n")
# For Add/Remove Programs, in KiB.
set(bytes 0)
foreach(rel IN LISTS staged)
  file(SIZE "${STAGE_DIR}/${rel}" size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()
math(EXPR kib "(${bytes} + 1023) / 1024")
string(PREPEND install "!define SIZE_KB ${kib}\n")
file(WRITE "${NSIS_LISTS}-install.nsh" "${install}")
file(WRITE "${NSIS_LISTS}-uninstall.nsh" "${uninstall}")
