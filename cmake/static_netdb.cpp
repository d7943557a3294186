// Linked into the static release executables only (ks_static_executable).
//
// c-ares can map service names to ports through glibc's getservbyname/getservbyport_r, which
// go through NSS and so would load the target machine's NSS modules (built for another glibc)
// into this static program. libcurl never asks c-ares for that (it passes numeric ports with
// ARES_AI_NUMERICSERV and does not call ares_getnameinfo), so these definitions, which the
// linker takes instead of glibc's, answer "no such service" and keep NSS out of the executable.
#include <netdb.h>

extern "C" {

struct servent* getservbyname(const char* /*name*/, const char* /*proto*/) noexcept { return nullptr; }

struct servent* getservbyport(int /*port*/, const char* /*proto*/) noexcept { return nullptr; }

int getservbyname_r(const char* /*name*/, const char* /*proto*/, struct servent* /*buf*/, char* /*data*/,
                    size_t /*len*/, struct servent** result) noexcept {
  *result = nullptr;
  return 0;
}

int getservbyport_r(int /*port*/, const char* /*proto*/, struct servent* /*buf*/, char* /*data*/, size_t /*len*/,
                    struct servent** result) noexcept {
  *result = nullptr;
  return 0;
}

}  // extern "C"
