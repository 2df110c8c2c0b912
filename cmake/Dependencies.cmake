# SPDX-License-Identifier: Apache-2.0
# RapidJSON: header-only, from the system (Debian's rapidjson-dev) or from
# RAPIDJSON_INCLUDE_DIR for a cross build.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/writer.h REQUIRED)
add_library(ota_rapidjson INTERFACE)
target_include_directories(ota_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# libcrypto, for SHA-256 alone.
add_library(ota_crypto INTERFACE)
if(OTA_USE_BORINGSSL)
  # Debian's android-libboringssl-dev keeps BoringSSL apart from OpenSSL,
  # under an android/ directory; an NDK build names its own with these two.
  find_path(BORINGSSL_INCLUDE_DIR openssl/sha.h
    PATHS /usr/include/android NO_DEFAULT_PATH)
  find_library(BORINGSSL_CRYPTO_LIBRARY crypto
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH)
  if(NOT BORINGSSL_INCLUDE_DIR OR NOT BORINGSSL_CRYPTO_LIBRARY)
    message(FATAL_ERROR "BoringSSL not found: install android-libboringssl-dev, "
      "or set BORINGSSL_INCLUDE_DIR and BORINGSSL_CRYPTO_LIBRARY")
  endif()
  target_include_directories(ota_crypto SYSTEM BEFORE INTERFACE ${BORINGSSL_INCLUDE_DIR})
  target_link_libraries(ota_crypto INTERFACE ${BORINGSSL_CRYPTO_LIBRARY})
  # Debian's shared library lives outside the loader's path; the installed
  # command must still find it. One unpacked outside /usr (the armhf
  # packages, which cannot be installed beside the native ones) travels with
  # the command, so that it is found inside a device tree too.
  if(BORINGSSL_CRYPTO_LIBRARY MATCHES "\\.so")
    get_filename_component(_boringssl_dir ${BORINGSSL_CRYPTO_LIBRARY} DIRECTORY)
    if(_boringssl_dir MATCHES "^/usr/")
      set(CMAKE_INSTALL_RPATH ${_boringssl_dir})
    else()
      file(GLOB _boringssl_files ${_boringssl_dir}/libcrypto.so*)
      install(FILES ${_boringssl_files} DESTINATION lib)
      set(CMAKE_INSTALL_RPATH "\$ORIGIN/../lib")
    endif()
  endif()
  message(STATUS "SHA-256 from BoringSSL: ${BORINGSSL_CRYPTO_LIBRARY}")
else()
  set(OPENSSL_USE_STATIC_LIBS ${OTA_STATIC_EXECUTABLE})
  # A cache from the other kind of link would hand the linker the wrong file.
  if(OTA_STATIC_EXECUTABLE AND OPENSSL_CRYPTO_LIBRARY MATCHES "\\.so"
     OR NOT OTA_STATIC_EXECUTABLE AND OPENSSL_CRYPTO_LIBRARY MATCHES "\\.a$")
    unset(OPENSSL_CRYPTO_LIBRARY CACHE)
    unset(OPENSSL_SSL_LIBRARY CACHE)
  endif()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(ota_crypto INTERFACE OpenSSL::Crypto)
  message(STATUS "SHA-256 from OpenSSL: ${OPENSSL_CRYPTO_LIBRARY}")
endif()
