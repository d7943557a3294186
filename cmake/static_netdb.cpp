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

// Debian's own build of libcrypto (which scripts/release links when the newest OpenSSL source
// package cannot be fetched) keeps OpenSSL's socket BIOs and its module loader. Their name
// lookups (BIO_lookup_ex, BIO_gethostbyname) and dlopen would bring glibc's NSS and program
// loader into this static program. libcurl never uses those BIOs (it has its own sockets and
// c-ares for names), and nothing here loads an OpenSSL module or engine (no configuration file
// is read); should anything try, it fails here instead of loading code built for another glibc.
extern "C" {

int getaddrinfo(const char* /*node*/, const char* /*service*/, const struct addrinfo* /*hints*/,
                struct addrinfo** res) {
  *res = nullptr;
  return EAI_FAIL;
}

void freeaddrinfo(struct addrinfo* /*res*/) noexcept {}

struct hostent* gethostbyname(const char* /*name*/) { return nullptr; }

int getnameinfo(const struct sockaddr* /*addr*/, socklen_t /*addrlen*/, char* /*host*/, socklen_t /*hostlen*/,
                char* /*serv*/, socklen_t /*servlen*/, int /*flags*/) {
  return EAI_FAIL;
}

// Every call of dlopen outside the C library comes here (the link wraps it: --wrap=dlopen, since
// glibc's own dlopen is linked anyway for its internal use and would warn of every reference).
void* __wrap_dlopen(const char* /*file*/, int /*mode*/) noexcept { return nullptr; }

}  // extern "C"
