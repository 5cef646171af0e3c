# Windows with Debian's MinGW-w64 compiler (the POSIX-threads variant, which
# has std::thread), for the architecture that the including toolchain file
# names. Libraries come from the prefix that scripts/windows-deps.sh builds for
# it: pass that as QUAVERN_WINDOWS_PREFIX. Programs run under Wine
# (scripts/wine.sh) for tests and test discovery.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${_quavern_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quavern_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_quavern_host}-windres)

set(QUAVERN_WINDOWS_PREFIX "$ENV{QUAVERN_WINDOWS_PREFIX}" CACHE PATH
  "Prefix with the Windows builds of the engine's libraries (scripts/windows-deps.sh prints it)")
if(NOT QUAVERN_WINDOWS_PREFIX OR NOT EXISTS "${QUAVERN_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "QUAVERN_WINDOWS_PREFIX must name a prefix made by scripts/windows-deps.sh")
endif()
# Try-compiles see the toolchain file again; they need the prefix as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUAVERN_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${QUAVERN_WINDOWS_PREFIX} /usr/${_quavern_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's modules only, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${QUAVERN_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh ${_quavern_wine_loader} run)
