# 32-bit Windows, the program's platform:
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DQUAVERN_WINDOWS_PREFIX="$(scripts/windows-deps.sh i686)"
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_quavern_host i686-w64-mingw32)
set(_quavern_wine_loader /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
