#pragma once
// Which certificate authorities HTTPS servers (and HTTPS proxies) are verified against.
//
// One static program runs on many distributions, each keeping its CA certificates elsewhere, so
// the store is looked up at run time the way other static programs on these machines do:
//   1. SSL_CERT_FILE and/or SSL_CERT_DIR when set (not empty): exactly what they name;
//   2. else the first existing bundle of caBundlePaths;
//   3. else the first existing directory of caDirPaths (hashed certificate files).
// Verification itself is never turned off; with no store at all an HTTPS exchange fails.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace ks::http {

inline constexpr std::array<std::string_view, 6> caBundlePaths = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/pki/tls/cacert.pem",                            // older RPM distributions
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
inline constexpr std::array<std::string_view, 2> caDirPaths = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// The chosen store: a bundle file, a directory, or both (from the environment). Empty = not used.
struct TrustStore {
  std::string file;
  std::string dir;
  bool operator==(const TrustStore&) const = default;
};

// The values of SSL_CERT_FILE and SSL_CERT_DIR (empty when unset).
struct TrustEnv {
  std::string certFile;
  std::string certDir;
};
TrustEnv TrustEnvFromEnvironment();

// The file system as the choice sees it.
struct TrustProbe {
  std::function<bool(const std::string&)> isFile;  // exists and is (or links to) a regular file
  std::function<bool(const std::string&)> isDir;   // exists and is (or links to) a directory
};
TrustProbe SystemProbe();

// Pure: the store for `env` on a machine described by `probe`. An SSL_CERT_FILE or SSL_CERT_DIR
// that names nothing is an error rather than a silent fall-back; so is a machine with no store,
// and that error lists every path tried and names SSL_CERT_FILE.
errors::Result<TrustStore> ChooseTrustStore(const TrustEnv& env, const TrustProbe& probe);

// The store for this process now (environment and file system as they are).
errors::Result<TrustStore> SystemTrustStore();

// The store one exchange uses, for the server and for an HTTPS proxy: SystemTrustStore(). Fails,
// before anything is sent, when the exchange needs TLS (`url` or `proxy` is https://) and the
// machine has no store; a plain-HTTP exchange goes ahead with an empty one.
errors::Result<TrustStore> TrustStoreFor(std::string_view url, std::string_view proxy);

}  // namespace ks::http
