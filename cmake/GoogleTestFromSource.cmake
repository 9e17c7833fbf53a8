# GoogleTest built from its sources with this build's compiler and C++ library, for builds that
# the installed libraries do not fit: a cross build for Windows or macOS (Debian ships no
# libraries for them) and a libc++ build (Debian's libgtest is built against libstdc++). The targets get
# the names that find_package(GTest) gives.
set(VANTOR_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources to build")
if(NOT EXISTS "${VANTOR_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${VANTOR_GOOGLETEST_SOURCE} "
                      "(Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory("${VANTOR_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL
                 SYSTEM)

foreach(lib gtest gtest_main gmock gmock_main)
  # Our warning flags are for our code; GoogleTest's own warnings are not ours to fail on.
  target_compile_options(${lib} PRIVATE -w)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
