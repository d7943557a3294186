/*
 * Finds the CA certificates for an HTTPS exchange. ChooseTrustStore decides purely from the values
 * and callbacks it is given; SystemTrustStore feeds it the real environment and file system, and
 * TrustStoreFor relaxes a failure for exchanges without TLS. Nothing is cached, so each call looks
 * again.
 */
#include "http/trust.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ks::http {

namespace {

// A null from getenv must not reach std::string, so unset and empty both come back as "", which
// ChooseTrustStore treats as not set.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

TrustEnv TrustEnvFromEnvironment() { return {envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")}; }

TrustProbe SystemProbe() {
  return {[](const std::string& p) {
            // With an error_code, a path that cannot be examined counts as absent instead of
            // throwing.
            std::error_code ec;
            return std::filesystem::is_regular_file(p, ec);
          },
          [](const std::string& p) {
            std::error_code ec;
            return std::filesystem::is_directory(p, ec);
          }};
}

errors::Result<TrustStore> ChooseTrustStore(const TrustEnv& env, const TrustProbe& probe) {
  if (!env.certFile.empty() || !env.certDir.empty()) {
    // Each variable that is set must hold up: a good file with a bad directory is still an error.
    if (!env.certFile.empty() && !probe.isFile(env.certFile)) {
      return std::unexpected(errors::New(
          fmt::format("SSL_CERT_FILE names {}, which does not exist or is not a file", env.certFile)));
    }
    if (!env.certDir.empty() && !probe.isDir(env.certDir)) {
      return std::unexpected(
          errors::New(fmt::format("SSL_CERT_DIR names {}, which is not a directory", env.certDir)));
    }
    return TrustStore{env.certFile, env.certDir};
  }
  for (std::string_view p : caBundlePaths) {
    if (probe.isFile(std::string(p))) return TrustStore{std::string(p), {}};
  }
  for (std::string_view p : caDirPaths) {
    if (probe.isDir(std::string(p))) return TrustStore{{}, std::string(p)};
  }
  return std::unexpected(errors::New(fmt::format(
      "no CA certificates to verify HTTPS servers with: none of the bundles {} and none of the directories {} "
      "exists; set SSL_CERT_FILE to the path of a CA bundle (or SSL_CERT_DIR to a directory of certificates)",
      fmt::join(caBundlePaths, ", "), fmt::join(caDirPaths, ", "))));
}

namespace {

bool isHTTPS(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

errors::Result<TrustStore> TrustStoreFor(std::string_view url, std::string_view proxy) {
  auto store = SystemTrustStore();
  // Only a failed lookup is replaced; a store that was found is returned even for plain HTTP.
  if (!store && !isHTTPS(url) && !isHTTPS(proxy)) return TrustStore{};  // nothing here speaks TLS
  return store;
}

errors::Result<TrustStore> SystemTrustStore() { return ChooseTrustStore(TrustEnvFromEnvironment(), SystemProbe()); }

}  // namespace ks::http
