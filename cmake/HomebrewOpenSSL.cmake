# OpenSSL on macOS from Homebrew, without flags: its openssl@3 is keg-only (not linked into
# Homebrew's prefix), so find_package(OpenSSL) is pointed at the keg. Homebrew's keg also holds
# libcrypto.a; linked in, the client is one file that runs without Homebrew's OpenSSL, as the
# Windows .exe runs alone. -DOPENSSL_ROOT_DIR=... or -DOPENSSL_USE_STATIC_LIBS=OFF still decide.
function(vantor_find_homebrew_openssl)
  if(NOT OPENSSL_ROOT_DIR AND NOT DEFINED ENV{OPENSSL_ROOT_DIR})
    set(kegs /opt/homebrew/opt/openssl@3 /usr/local/opt/openssl@3)
    if(DEFINED ENV{HOMEBREW_PREFIX})
      list(PREPEND kegs "$ENV{HOMEBREW_PREFIX}/opt/openssl@3")
    endif()
    foreach(keg IN LISTS kegs)
      if(EXISTS "${keg}/include/openssl/evp.h")
        set(OPENSSL_ROOT_DIR "${keg}" CACHE PATH "OpenSSL 3 installation (Homebrew's keg)")
        break()
      endif()
    endforeach()
  endif()
  set(root "${OPENSSL_ROOT_DIR}")
  if(NOT root AND DEFINED ENV{OPENSSL_ROOT_DIR})
    set(root "$ENV{OPENSSL_ROOT_DIR}")
  endif()
  if(NOT DEFINED OPENSSL_USE_STATIC_LIBS AND root AND EXISTS "${root}/lib/libcrypto.a")
    set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "Link OpenSSL's static libcrypto")
  endif()
endfunction()

vantor_find_homebrew_openssl()
