# Configure-time check of the built-in server address: an IPv4 literal that obeys the host rule.
# The literal is checked by the program's own parser (src/platform/ipv4.h) at compile time, so
# the build and the client can never disagree on what an address is.
function(vantor_check_default_host host)
  string(LENGTH "${host}" len)
  if(len GREATER 253 OR NOT host MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
    message(FATAL_ERROR "VANTOR_DEFAULT_HOST \"${host}\" does not obey the host rule")
  endif()
  # Compiled, not linked: the static_assert is the whole check.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  # The host rule above keeps quotes and backslashes out of the string literal.
  try_compile(is_ipv4
    SOURCE_FROM_CONTENT check_default_host.cpp
      "#include \"platform/ipv4.h\"\nstatic_assert(vantor::parseIpv4Address(\"${host}\"));\n"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    NO_CACHE)
  if(NOT is_ipv4)
    message(FATAL_ERROR "VANTOR_DEFAULT_HOST \"${host}\" is not a dotted-decimal IPv4 address "
                        "(four fields of 0 to 255 without leading zeros)")
  endif()
endfunction()
