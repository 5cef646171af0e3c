# 64-bit Windows: the same Windows code on a Wine that runs where 32-bit Linux
# programs cannot (a kernel without IA-32 emulation has no 32-bit Wine).
#
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQUAVERN_WINDOWS_PREFIX="$(scripts/windows-deps.sh x86_64)"
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_quavern_host x86_64-w64-mingw32)
set(_quavern_wine_loader /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
