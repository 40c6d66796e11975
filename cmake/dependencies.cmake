# One interface target carries every third-party library the agent uses, so
# that the two builds differ only here.
add_library(kestrum_deps INTERFACE)
target_compile_definitions(kestrum_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_NO_IOSTREAM
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_DISABLE_CURRENT_LOCATION
  TOML_EXCEPTIONS=0
  TOML_ENABLE_FORMATTERS=0
  TOML_FLOAT_CHARCONV=1)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports string moves inside coroutine frames as overreads.
  target_compile_options(kestrum_deps INTERFACE -Wno-stringop-overread)
endif()

if(CMAKE_CROSSCOMPILING AND WIN32)
  # mingw must never see /usr/include (glibc's headers would shadow its own):
  # a folder of links exposes only the header-only libraries.
  set(_sysinc "${CMAKE_BINARY_DIR}/sysinc")
  file(MAKE_DIRECTORY "${_sysinc}")
  foreach(_lib boost toml++ fmt nlohmann)
    if(NOT EXISTS "${_sysinc}/${_lib}")
      file(CREATE_LINK "/usr/include/${_lib}" "${_sysinc}/${_lib}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(kestrum_deps SYSTEM INTERFACE "${_sysinc}")
  target_compile_definitions(kestrum_deps INTERFACE
    FMT_HEADER_ONLY FMT_STATIC_THOUSANDS_SEPARATOR=0 _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_compile_options(kestrum_deps INTERFACE -Wa,-mbig-obj)
  # The agent waits on the network, not on its processor: the release build
  # is optimised for size, and code and data nothing refers to are dropped.
  target_compile_options(kestrum_deps INTERFACE $<$<CONFIG:Release>:-Os -ffunction-sections -fdata-sections -fno-ipa-sra -fno-ipa-cp -fno-partial-inlining>)
  target_link_options(kestrum_deps INTERFACE $<$<CONFIG:Release>:-Wl,--gc-sections>)
  # GNU ld's PE port roots every function's unwind entry, so that alone drops
  # nothing; release executables are linked through pe-gc-link, which does.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(CMAKE_CXX_LINKER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/pe-gc-link")
  endif()

  # scripts/setup builds OpenSSL into a folder named after a hash of its
  # options file; a changed configuration is found without a fresh build folder.
  set(_ossl_options "${PROJECT_SOURCE_DIR}/scripts/openssl-options")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ossl_options}")
  file(SHA256 "${_ossl_options}" _ossl_hash)
  string(SUBSTRING "${_ossl_hash}" 0 12 _ossl_tag)
  set(KESTRUM_OPENSSL_DIR "" CACHE PATH "OpenSSL built for mingw-w64 (empty: the one scripts/setup builds)")
  set(_ossl_root "${KESTRUM_OPENSSL_DIR}")
  if(NOT _ossl_root)
    set(_ossl_root "$ENV{HOME}/.cache/kestrum/openssl-mingw64-${_ossl_tag}")
  endif()
  set(_ossl_find NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE REQUIRED)
  find_path(_openssl_include openssl/ssl.h PATHS "${_ossl_root}/include" ${_ossl_find})
  find_library(_openssl_ssl NAMES libssl.a PATHS "${_ossl_root}/lib64" "${_ossl_root}/lib" ${_ossl_find})
  find_library(_openssl_crypto NAMES libcrypto.a PATHS "${_ossl_root}/lib64" "${_ossl_root}/lib" ${_ossl_find})
  target_include_directories(kestrum_deps SYSTEM INTERFACE "${_openssl_include}")
  target_link_libraries(kestrum_deps INTERFACE "${_openssl_ssl}" "${_openssl_crypto}"
    ws2_32 mswsock crypt32 bcrypt iphlpapi advapi32 user32 secur32 wtsapi32 userenv ole32 oleaut32 wbemuuid shell32)
else()
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(fmt REQUIRED)
  target_link_libraries(kestrum_deps INTERFACE fmt::fmt OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
