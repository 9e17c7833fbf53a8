# vantor_module(): one folder, one static library, and its unit tests beside it.
#
# Sources are the folder's *.cpp files; *_posix.cpp and *_windows.cpp are taken only on their
# own OS, *_apple.cpp only on Apple's, where it takes the place of the *_posix.cpp of the same
# name (crypto_apple.cpp for crypto_posix.cpp); *_test.cpp files build into <name>_tests, and
# main.cpp is left to the folder.
function(vantor_os_filter out_var)
  set(files ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(posix|apple)(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  if(APPLE)
    foreach(file IN LISTS files)
      if(file MATCHES "^(.*)_apple(_test)?\\.cpp$")
        list(REMOVE_ITEM files "${CMAKE_MATCH_1}_posix${CMAKE_MATCH_2}.cpp")
      endif()
    endforeach()
  else()
    list(FILTER files EXCLUDE REGEX "_apple(_test)?\\.cpp$")
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# Registers the GoogleTest cases of `target` with CTest (gtest_discover_tests' arguments follow).
# A cross build whose programs cannot run here (macOS's, on Linux) links the tests for the
# machine they are for and registers none: listing the cases would mean running the program.
function(vantor_discover_tests target)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  gtest_discover_tests(${target} ${ARGN})
endfunction()

function(vantor_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(_test|/main)\\.cpp$")
  vantor_os_filter(sources ${sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${M_DEPS})

  if(BUILD_TESTING)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    vantor_os_filter(tests ${tests})
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
      vantor_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit)
    endif()
  endif()
endfunction()
