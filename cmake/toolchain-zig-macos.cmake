# Cross-building for macOS on Linux with zig's clang (scripts/link-macos installs zig 0.11):
# the programs and the unit tests are compiled against zig's copy of the macOS system headers
# and libc++, and linked against libSystem's stubs, with libc++ built by zig and linked in.
# Nothing built here can run here: the tests are linked, not registered.
#
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-zig-macos.cmake \
#         -DVANTOR_ZIG=/path/to/zig -DVANTOR_MACOS_ARCH=arm64|x86_64 [-DVANTOR_ZIG_CACHE=DIR]
#
# The deployment target is the one CMakeLists.txt sets, read from it here because zig's target
# triple carries it and the toolchain is read before the project sets anything.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT VANTOR_MACOS_ARCH)
  set(VANTOR_MACOS_ARCH arm64)
endif()
if(NOT VANTOR_MACOS_ARCH MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "VANTOR_MACOS_ARCH must be arm64 or x86_64, not \"${VANTOR_MACOS_ARCH}\"")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VANTOR_MACOS_ARCH})
if(NOT VANTOR_ZIG OR NOT EXISTS "${VANTOR_ZIG}")
  message(FATAL_ERROR "VANTOR_ZIG must name the zig executable (scripts/link-macos installs it)")
endif()
if(NOT VANTOR_ZIG_CACHE)
  get_filename_component(VANTOR_ZIG_CACHE "${VANTOR_ZIG}/../../../../zig-cache" ABSOLUTE)
endif()
# Real paths: the wrappers below are shared by every build that uses this zig, and must read the
# same whichever link a build reached them by.
get_filename_component(VANTOR_ZIG "${VANTOR_ZIG}" REALPATH)
get_filename_component(VANTOR_ZIG_CACHE "${VANTOR_ZIG_CACHE}" REALPATH)
# try_compile() projects read this file again: they get the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOR_ZIG VANTOR_MACOS_ARCH VANTOR_ZIG_CACHE)

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt" deployment_line
     REGEX "^set\\(CMAKE_OSX_DEPLOYMENT_TARGET \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" vantor_macos_min "${deployment_line}")
if(NOT vantor_macos_min)
  message(FATAL_ERROR "no CMAKE_OSX_DEPLOYMENT_TARGET in CMakeLists.txt")
endif()

set(zig_arch ${VANTOR_MACOS_ARCH})
if(zig_arch STREQUAL arm64)
  set(zig_arch aarch64)
endif()
set(zig_target "${zig_arch}-macos.${vantor_macos_min}-none")

# CMake calls one program for each tool; zig is called as "zig cc", "zig c++", "zig ar" and
# "zig ranlib". The compilers' wrappers are named after clang so that ccache, when it is the
# launcher, knows their flags. Each is written only when it changes, so that ccache's check of
# the compiler holds.
set(wrappers "${VANTOR_ZIG_CACHE}/wrappers-${zig_target}")
# "zig c++" switches off libc++'s availability markup, since it links its own libc++; turned back
# on, a library feature newer than the deployment target is refused, as Xcode's clang refuses
# it for the libc++ that a Mac builds against.
set(cxx_flags "-target ${zig_target} -U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")
foreach(tool "clang;cc;-target ${zig_target}" "clang++;c++;${cxx_flags}" "ar;ar;" "ranlib;ranlib;")
  list(GET tool 0 name)
  list(GET tool 1 mode)
  list(GET tool 2 flags)
  set(text "#!/bin/sh\nZIG_GLOBAL_CACHE_DIR='${VANTOR_ZIG_CACHE}' ZIG_LOCAL_CACHE_DIR='${VANTOR_ZIG_CACHE}' \\\n  exec '${VANTOR_ZIG}' ${mode} ${flags} \"$@\"\n")
  set(old "")
  if(EXISTS "${wrappers}/zig-${name}")
    file(READ "${wrappers}/zig-${name}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${wrappers}/zig-${name}" "${text}")
    file(CHMOD "${wrappers}/zig-${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
set(CMAKE_C_COMPILER "${wrappers}/zig-clang")
set(CMAKE_CXX_COMPILER "${wrappers}/zig-clang++")
set(CMAKE_AR "${wrappers}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${wrappers}/zig-ranlib" CACHE FILEPATH "")
# CMake's Darwin support wants Apple's install_name_tool; LLVM's does the same (Debian's llvm-14).
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool-14 llvm-install-name-tool
             REQUIRED)

# zig's target names the architecture and the release; no SDK folder exists, and no -arch flag
# may contradict the target.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# The compiler checks compile without linking: a link builds zig's libc++ for the flags it is
# given, and the checks' flags (no optimisation) would build a second one.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Headers and libraries come from zig alone, never from this Linux machine.
set(CMAKE_FIND_ROOT_PATH "${VANTOR_ZIG_CACHE}/no-root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
