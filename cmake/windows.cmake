# The Windows build's own settings, included by the top-level CMakeLists.txt.

# Programs, the engine DLL and the libraries' DLLs in one folder, as they ship:
# Windows finds a program's DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
file(GLOB _quavern_dlls ${QUAVERN_WINDOWS_PREFIX}/bin/*.dll)
file(COPY ${_quavern_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# The stack protector's and the checked functions' code is GCC's libssp
# (see QUAVERN_HARDEN): it goes beside the program too, from the compiler.
if(QUAVERN_HARDEN AND NOT QUAVERN_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libssp-0.dll
    OUTPUT_VARIABLE _quavern_ssp OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${_quavern_ssp}")
    message(FATAL_ERROR "the compiler has no libssp-0.dll (asked: ${CMAKE_CXX_COMPILER} -print-file-name)")
  endif()
  file(COPY ${_quavern_ssp} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
# The licences go with them (LGPL libraries are shipped as DLLs for this).
file(COPY ${QUAVERN_WINDOWS_PREFIX}/share/licenses/ DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/licenses)

# <windows.h> without its min/max macros and rarely used parts; M_PI and the
# other constants of <cmath>, which MinGW hides in strict C++ mode.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _USE_MATH_DEFINES)

if(QUAVERN_BUILD_TESTS)
  # Debian's GoogleTest sources, built with the cross compiler.
  set(QUAVERN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: libgtest-dev)")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QUAVERN_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  # The fixtures and the independent reference decodes come from a Linux build
  # of the same tree whose tests have run (Wine reaches its files through Z:).
  set(QUAVERN_LINUX_BUILD_DIR "" CACHE PATH "A Linux build folder of this tree whose tests have run")
  if(NOT EXISTS "${QUAVERN_LINUX_BUILD_DIR}/fixtures/fixtures.txt")
    message(FATAL_ERROR "QUAVERN_LINUX_BUILD_DIR must name a Linux build with its fixtures")
  endif()
  set(QUAVERN_FIXTURE_DIR "Z:${QUAVERN_LINUX_BUILD_DIR}/fixtures")
  set(QUAVERN_REFERENCE_DIR "Z:${QUAVERN_LINUX_BUILD_DIR}/references")
  # GoogleTest programs are listed under Wine when the tests run, not while
  # building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Every program and DLL that ships carries its version and its name, from
# this one template: quavern_version_resource(<target> <description>).
set(QUAVERN_COPYRIGHT "Copyright (C) 2026 The Quavern developers; GPL-3.0-or-later")
function(quavern_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(rc_file_type VFT_APP)
    set(rc_file_name ${output_name}${CMAKE_EXECUTABLE_SUFFIX})
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(rc_file_type VFT_DLL)
    set(rc_file_name ${CMAKE_SHARED_LIBRARY_PREFIX}${output_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  else()
    message(FATAL_ERROR "quavern_version_resource: ${target} is neither a program nor a DLL")
  endif()
  set(rc_description "${description}")
  get_filename_component(rc_internal_name ${rc_file_name} NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
