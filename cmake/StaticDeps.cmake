# Third-party libraries of the static release build (KS_STATIC), as imported targets with the
# names the development build gets from Debian's CMake packages:
#   CURL::libcurl  libcurl.a from KS_CURL_ROOT (Debian's curl source, rebuilt by scripts/release)
#                  with libssl.a and libcrypto.a from KS_OPENSSL_ROOT (Debian's openssl source,
#                  rebuilt by scripts/release) and Debian's static c-ares archive
#   yaml-cpp       Debian's libyaml-cpp.a
#   fmt::fmt       header-only from libfmt-dev (Debian ships no static libfmt)
# and ks_static_executable(<target>), which links an executable with no program loader, no
# shared library and no part of glibc that loads shared libraries at run time (NSS, dlopen).
if(NOT KS_CURL_ROOT OR NOT EXISTS "${KS_CURL_ROOT}/lib/libcurl.a")
  message(FATAL_ERROR "KS_STATIC needs KS_CURL_ROOT, the prefix of a static libcurl ('${KS_CURL_ROOT}' has no "
                      "lib/libcurl.a); scripts/release builds one from Debian's source package")
endif()

function(ks_static_archive var name)
  find_library(${var} NAMES lib${name}.a NO_CACHE REQUIRED)
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
if(NOT KS_OPENSSL_ROOT OR NOT EXISTS "${KS_OPENSSL_ROOT}/lib/libssl.a")
  message(FATAL_ERROR "KS_STATIC needs KS_OPENSSL_ROOT, the folder of a static OpenSSL ('${KS_OPENSSL_ROOT}' has no "
                      "lib/libssl.a); scripts/release builds one from Debian's source package")
endif()
set(ks_ssl_a "${KS_OPENSSL_ROOT}/lib/libssl.a")
set(ks_crypto_a "${KS_OPENSSL_ROOT}/lib/libcrypto.a")
ks_static_archive(ks_cares_a cares)
ks_static_archive(ks_yamlcpp_a yaml-cpp)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${KS_CURL_ROOT}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KS_CURL_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${ks_ssl_a};${ks_crypto_a};${ks_cares_a};Threads::Threads")

add_library(yaml-cpp STATIC IMPORTED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION "${ks_yamlcpp_a}")

find_path(ks_fmt_include fmt/format.h REQUIRED NO_CACHE)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ks_fmt_include}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

function(ks_static_executable target)
  # A static position-independent executable: no PT_INTERP, no DT_NEEDED, still randomised.
  target_link_options(${target} PRIVATE -static-pie)
  # No build-id note: the linker hashes the debug information too, which names the folders the
  # libraries were built in, and the release strips that information; the id would make two builds
  # of one commit differ where nothing else does.
  target_link_options(${target} PRIVATE -Wl,--build-id=none)
  # A C library of the target's own (a cross build's, see cmake/aarch64-linux-gnu.cmake): -B and
  # -L put its start files and archives before those the compiler would take.
  if(KS_STATIC_LIBC_DIR)
    target_link_options(${target} PRIVATE "-B${KS_STATIC_LIBC_DIR}/" "-L${KS_STATIC_LIBC_DIR}")
  endif()
  # A link map beside the program: which archive each linked object came from (scripts/release
  # checks the C library's).
  target_link_options(${target} PRIVATE "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  # Service-name and host lookups answered, and shared objects refused, without glibc's NSS and
  # program loader (see the file).
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/static_netdb.cpp)
  target_link_options(${target} PRIVATE -Wl,--wrap=dlopen)
endfunction()
