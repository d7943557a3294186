/*
 * Checks how the CA trust store is picked and that HTTPS exchanges then use that pick. The first
 * three tests hand ChooseTrustStore an invented environment and probe, so their results do not
 * depend on the files of the host. The last two set the real SSL_CERT_FILE and SSL_CERT_DIR
 * through ScopedEnv and send requests with Do to local servers, once over the shared transport and
 * once over a private one.
 */
#include "http/trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "http/http.h"
#include "support/env.h"
#include "support/fs.h"
#include "support/servers.h"
#include "support/tls.h"

namespace ks::http {
namespace {

using testsupport::ScopedEnv;

// A machine described by the files and directories that exist on it.
TrustProbe machine(std::set<std::string> files, std::set<std::string> dirs) {
  // The first function answers for files, the second for directories, so a path listed only in
  // dirs is not a file. Each lambda holds its own copy of its set, which keeps the probe usable
  // after the arguments are gone.
  return {[files](const std::string& p) { return files.contains(p); },
          [dirs](const std::string& p) { return dirs.contains(p); }};
}

// Spelled out here instead of read from caBundlePaths, so a path dropped from the search makes a
// case of the choice table fail.
const std::string debianBundle = "/etc/ssl/certs/ca-certificates.crt";
const std::string rhelBundle = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string suseBundle = "/etc/ssl/ca-bundle.pem";
const std::string oldRpmBundle = "/etc/pki/tls/cacert.pem";
const std::string rhel7Bundle = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string alpineBundle = "/etc/ssl/cert.pem";

// An empty string in the environment stands for a variable that names nothing, and in the result
// for a part that is not used. A directory is chosen only when no bundle is found, and one
// variable is enough to end the search: with SSL_CERT_DIR alone the existing Debian bundle is left
// out and file stays empty.
TEST(TrustStore, ChoiceTable) {
  struct Case {
    std::string name;
    TrustEnv env;
    std::set<std::string> files, dirs;
    TrustStore want;
  };
  // Precedence comes from the search order, not from the set: sorted, the SUSE path comes before
  // the Debian one, yet with both present the Debian bundle is expected.
  const std::vector<Case> cases = {
      {"Debian, Ubuntu", {}, {debianBundle}, {"/etc/ssl/certs"}, {debianBundle, ""}},
      {"Fedora, RHEL", {}, {rhelBundle, rhel7Bundle}, {"/etc/pki/tls/certs"}, {rhelBundle, ""}},
      {"SUSE", {}, {suseBundle}, {"/etc/ssl/certs"}, {suseBundle, ""}},
      {"older RPM", {}, {oldRpmBundle}, {}, {oldRpmBundle, ""}},
      {"CentOS 7", {}, {rhel7Bundle}, {}, {rhel7Bundle, ""}},
      {"Alpine", {}, {alpineBundle}, {"/etc/ssl/certs"}, {alpineBundle, ""}},
      {"first bundle of the list wins", {}, {alpineBundle, suseBundle, debianBundle}, {}, {debianBundle, ""}},
      {"only a directory", {}, {}, {"/etc/ssl/certs", "/etc/pki/tls/certs"}, {"", "/etc/ssl/certs"}},
      {"only the RPM directory", {}, {}, {"/etc/pki/tls/certs"}, {"", "/etc/pki/tls/certs"}},
      {"a directory where a bundle is expected is no bundle", {}, {}, {debianBundle, "/etc/pki/tls/certs"},
       {"", "/etc/pki/tls/certs"}},
      {"SSL_CERT_FILE wins over the bundles", {"/opt/ca.pem", ""}, {"/opt/ca.pem", debianBundle}, {},
       {"/opt/ca.pem", ""}},
      {"SSL_CERT_DIR alone", {"", "/opt/certs"}, {debianBundle}, {"/opt/certs"}, {"", "/opt/certs"}},
      {"both variables", {"/opt/ca.pem", "/opt/certs"}, {"/opt/ca.pem"}, {"/opt/certs"},
       {"/opt/ca.pem", "/opt/certs"}},
  };
  for (const auto& c : cases) {
    auto got = ChooseTrustStore(c.env, machine(c.files, c.dirs));
    ASSERT_TRUE(got) << c.name << ": " << errors::Text(got.error());
    EXPECT_EQ(*got, c.want) << c.name << ": got file '" << got->file << "' dir '" << got->dir << "'";
  }
}

TEST(TrustStore, VariablesThatNameNothingAreErrors) {
  struct Case {
    TrustEnv env;
    std::string want;
  };
  // The second path does exist on the probed machine, but as a directory, so existence alone is
  // not enough. In the last case a good file does not excuse a bad directory.
  const std::vector<Case> cases = {
      {{"/missing.pem", ""}, "SSL_CERT_FILE names /missing.pem, which does not exist or is not a file"},
      {{"/etc/ssl/certs", ""}, "SSL_CERT_FILE names /etc/ssl/certs, which does not exist or is not a file"},
      {{"", "/missing"}, "SSL_CERT_DIR names /missing, which is not a directory"},
      {{debianBundle, "/missing"}, "SSL_CERT_DIR names /missing, which is not a directory"},
  };
  // The machine has a usable bundle: a wrong variable is not silently replaced by it.
  auto probe = machine({debianBundle}, {"/etc/ssl/certs"});
  for (const auto& c : cases) {
    auto got = ChooseTrustStore(c.env, probe);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(errors::Text(got.error()), c.want);
  }
}

TEST(TrustStore, NoStoreAnywhereNamesEveryPathTriedAndTheVariable) {
  // Both functions refuse every path and log it in one list. The size check below therefore also
  // fails if a path is probed twice or skipped.
  std::vector<std::string> looked;
  TrustProbe probe{[&](const std::string& p) {
                     looked.push_back(p);
                     return false;
                   },
                   [&](const std::string& p) {
                     looked.push_back(p);
                     return false;
                   }};
  auto got = ChooseTrustStore({}, probe);
  ASSERT_FALSE(got);
  std::string text = errors::Text(got.error());
  EXPECT_EQ(looked.size(), caBundlePaths.size() + caDirPaths.size());
  for (const auto& p : looked) EXPECT_NE(text.find(p), std::string::npos) << p << " not in: " << text;
  EXPECT_NE(text.find("set SSL_CERT_FILE to the path of a CA bundle"), std::string::npos) << text;
}

// The transport trusts what the choice names, for the shared transport and private exchanges.
TEST(TrustStore, TransportTrustsTheChosenStore) {
  // A self-signed certificate is its own issuer, so the handshake can only be verified if the
  // store in use contains this very certificate.
  testsupport::SelfSignedCert cert;
  if (!cert.ok) GTEST_SKIP() << "openssl cannot make a certificate here";
  testsupport::BasicHTTPServer<httplib::SSLServer> srv(cert.cert().c_str(), cert.key().c_str());
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("trusted", "text/plain"); });
  srv.Start();
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";

  testsupport::TempDir dir;
  std::filesystem::copy_file(cert.cert(), dir / "server.pem");
  // OpenSSL finds certificates in a directory by names made from the subject hash; without the
  // rehash step server.pem would lie there unnoticed.
  ASSERT_EQ(std::system(("openssl rehash " + dir.path() + " >/dev/null 2>&1").c_str()), 0);

  struct Case {
    std::optional<std::string> file, dir;
  };
  // Each round names the certificate through one variable only, so a working file cannot hide a
  // broken directory, or the reverse.
  for (const Case& c : {Case{cert.cert(), std::nullopt}, Case{std::nullopt, dir.path()}}) {
    ScopedEnv f("SSL_CERT_FILE", c.file), d("SSL_CERT_DIR", c.dir);
    for (bool sharedTransport : {true, false}) {
      auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{.shared = sharedTransport});
      ASSERT_TRUE(resp) << (c.file ? "SSL_CERT_FILE" : "SSL_CERT_DIR") << ": " << errors::Text(resp.error());
      EXPECT_EQ(resp->body, "trusted");
    }
  }
}

TEST(TrustStore, AWrongVariableStopsHTTPSBeforeAnythingIsSentButNotPlainHTTP) {
  testsupport::RecordingServer tls;  // never reached
  testsupport::HTTPServer plain;
  plain->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.Start();
  ScopedEnv f("SSL_CERT_FILE", "/nonexistent/ca.pem"), d("SSL_CERT_DIR", nullptr);

  // The shared transport may already have worked with a good store in the test above; a choice
  // remembered from there would not give the error expected here.
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"GET", "https://127.0.0.1:" + std::to_string(tls.server.port()) + "/", {}, std::nullopt},
                   Options{.shared = sharedTransport});
    ASSERT_FALSE(resp);
    // The whole text is compared: it is the message of the store choice itself, without the "Get"
    // and URL prefix that failed transfers carry.
    EXPECT_EQ(errors::Text(resp.error()),
              "SSL_CERT_FILE names /nonexistent/ca.pem, which does not exist or is not a file");
  }
  EXPECT_TRUE(tls.got().empty());

  // The bad variable is still set at this point, since f and d last until the test ends; plain
  // HTTP needs no trust store and must go through.
  auto ok = Do(Request{"GET", plain.URL("/"), {}, std::nullopt}, Options{});
  ASSERT_TRUE(ok) << errors::Text(ok.error());
  EXPECT_EQ(ok->body, "plain");
}

}  // namespace
}  // namespace ks::http
