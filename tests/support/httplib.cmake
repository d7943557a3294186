# include() from a tests/<name>/deps.cmake to link test_${name} with cpp-httplib (and OpenSSL,
# which its SSLServer needs).
if(NOT TARGET PkgConfig::KS_HTTPLIB)
  pkg_check_modules(KS_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  find_package(OpenSSL REQUIRED)
endif()
target_link_libraries(test_${name} PRIVATE PkgConfig::KS_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
