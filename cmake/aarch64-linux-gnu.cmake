# Cross build for arm64 (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu), as
# scripts/release makes the arm64 release:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DKS_TARGET_ROOT=DIR ...
# KS_TARGET_ROOT is a folder of Debian's arm64 development packages unpacked (dpkg-deb -x):
# libraries, headers and CMake packages come from there and from the cross compiler's own folders,
# never from this machine's x86-64 ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
if(NOT KS_TARGET_ROOT OR NOT IS_DIRECTORY "${KS_TARGET_ROOT}/usr/include")
  message(FATAL_ERROR "the arm64 cross build needs KS_TARGET_ROOT, a folder of unpacked arm64 development "
                      "packages ('${KS_TARGET_ROOT}' has no usr/include); scripts/release makes one")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KS_TARGET_ROOT)
set(CMAKE_FIND_ROOT_PATH "${KS_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The unpacked packages' headers stand where /usr/include stands for the native compiler.
# The static program links the C library from the unpacked libc6-dev (KS_TARGET_ROOT/libc) in
# place of the cross toolchain's own, older one (ks_static_executable, cmake/StaticDeps.cmake).
set(KS_STATIC_LIBC_DIR "${KS_TARGET_ROOT}/libc/usr/lib/aarch64-linux-gnu")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${KS_TARGET_ROOT}/usr/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${KS_TARGET_ROOT}/usr/include")
# Paths compiled in from those headers (assertions' __FILE__) read as on the target, so the
# release does not depend on where the packages were unpacked.
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${KS_TARGET_ROOT}/usr/include=/usr/include")
#
# -Wrestrict is off: g++ 12 for aarch64 reports an overlapping memcpy inside libstdc++'s own
# std::string code once it is inlined into the JSON readers (an offset of -3 with a length of 2^63;
# gcc's bug 105329, a false positive that x86-64 code of the same sources does not show).
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${KS_TARGET_ROOT}/usr/include=/usr/include -Wno-restrict")
