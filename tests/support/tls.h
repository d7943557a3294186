#pragma once
// A self-signed certificate for 127.0.0.1, made with the openssl program in a directory of its
// own that is removed with the object. The key is on the P-256 curve: made in milliseconds, where
// an RSA key costs a noticeable share of a test run.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ks::testsupport {

struct SelfSignedCert {
  std::filesystem::path dir;
  bool dirMade = false;  // the directory exists
  bool ok = false;       // the key and certificate exist

  SelfSignedCert() {
    char tmpl[] = "/tmp/ks-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    dirMade = true;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key() +
                      " -out " + cert() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~SelfSignedCert() {
    std::error_code ec;
    if (dirMade) std::filesystem::remove_all(dir, ec);
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }
};

}  // namespace ks::testsupport
