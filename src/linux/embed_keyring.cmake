# Turns the ASCII-armoured key file KEYS into a binary OpenPGP keyring embedded in OUT (C++).
# An empty KEYS, or one naming a missing or empty file, yields an empty keyring: the program
# builds and refuses every installation. Each armour block is dearmoured on its own, so a file
# holding several keys as separate blocks works with every GnuPG version.
# The key file's name is recorded relative to ROOT (the source tree) when it lies inside it, so
# the program's bytes do not depend on the folder it was built in.
#   cmake -DKEYS=<file.asc> -DGPG=<gpg> -DWORK=<dir> -DOUT=<file.cpp> [-DROOT=<dir>] -P embed_keyring.cmake
cmake_minimum_required(VERSION 3.25)
set(source_name "${KEYS}")
if(ROOT AND NOT KEYS STREQUAL "")
  cmake_path(IS_PREFIX ROOT "${KEYS}" NORMALIZE inside)
  if(inside)
    file(RELATIVE_PATH source_name "${ROOT}" "${KEYS}")
  endif()
endif()
set(hex "")
set(have_keys FALSE)
if(NOT KEYS STREQUAL "" AND EXISTS "${KEYS}" AND NOT IS_DIRECTORY "${KEYS}")
  file(SIZE "${KEYS}" keys_size)
  if(keys_size GREATER 0)
    set(have_keys TRUE)
  endif()
endif()

if(have_keys)
  if(NOT GPG)
    message(FATAL_ERROR "gpg is needed at build time to embed the agent signing keys from ${KEYS}")
  endif()
  file(READ "${KEYS}" armoured)
  set(begin_mark "-----BEGIN PGP PUBLIC KEY BLOCK-----")
  set(end_mark "-----END PGP PUBLIC KEY BLOCK-----")
  string(LENGTH "${end_mark}" end_len)
  set(blocks "")
  set(rest "${armoured}")
  while(TRUE)
    string(FIND "${rest}" "${begin_mark}" b)
    if(b LESS 0)
      break()
    endif()
    string(SUBSTRING "${rest}" ${b} -1 rest)
    string(FIND "${rest}" "${end_mark}" e)
    if(e LESS 0)
      message(FATAL_ERROR "${KEYS}: a key block has no end line")
    endif()
    math(EXPR block_len "${e} + ${end_len}")
    string(SUBSTRING "${rest}" 0 ${block_len} block)
    string(SUBSTRING "${rest}" ${block_len} -1 rest)
    list(APPEND blocks "${block}")
  endwhile()
  list(LENGTH blocks block_count)
  if(block_count EQUAL 0)
    message(FATAL_ERROR "${KEYS} holds no ASCII-armoured OpenPGP public key block")
  endif()
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  set(i 0)
  foreach(block IN LISTS blocks)
    math(EXPR i "${i} + 1")
    file(WRITE "${WORK}/block${i}.asc" "${block}\n")
    execute_process(COMMAND "${GPG}" --batch --no-options --homedir "${WORK}" --dearmor
                            --output "${WORK}/block${i}.gpg" "${WORK}/block${i}.asc"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gpg --dearmor failed on key block ${i} of ${KEYS}: ${err}")
    endif()
    file(READ "${WORK}/block${i}.gpg" block_hex HEX)
    # A binary public key starts with a public-key packet (tag 6, old or new packet format).
    string(SUBSTRING "${block_hex}" 0 2 first)
    if(NOT first MATCHES "^(98|99|9a|c6)$")
      message(FATAL_ERROR "key block ${i} of ${KEYS} does not start with an OpenPGP public key")
    endif()
    string(APPEND hex "${block_hex}")
  endforeach()
  file(REMOVE_RECURSE "${WORK}")
endif()

string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
if(size EQUAL 0)
  set(bytes "0x00")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${KEYS}; do not edit.
#include <cstddef>
#include <string_view>

namespace ks::linux {
namespace {
const unsigned char keyring[] = {
  ${bytes}
};
constexpr std::size_t keyringSize = ${size};
}  // namespace

std::string_view EmbeddedKeyring() {
  return {reinterpret_cast<const char*>(keyring), keyringSize};
}

std::string_view EmbeddedKeyringSource() { return R\"ks(${source_name})ks\"; }

}  // namespace ks::linux
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
