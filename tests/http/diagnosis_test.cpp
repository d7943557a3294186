#include "http/diagnosis.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/http.h"
#include "support/env.h"
#include "support/fs.h"
#include "support/servers.h"

namespace ks::http {
namespace {

using testsupport::RecordingServer;
using testsupport::ScopedEnv;

// 2026-12-18 06:00:00 UTC
constexpr std::time_t kNow = 1797573600;

ExchangeFacts F(int curlCode, long connectCode, long verifyResult, std::string host, std::string port,
                std::string proxy = "", std::string proxyHost = "", std::vector<CertificateFacts> chain = {},
                std::time_t now = kNow) {
  ExchangeFacts f;
  f.curlCode = curlCode;
  f.connectCode = connectCode;
  f.verifyResult = verifyResult;
  f.host = std::move(host);
  f.port = std::move(port);
  f.proxy = std::move(proxy);
  f.proxyHost = std::move(proxyHost);
  f.chain = std::move(chain);
  f.now = now;
  return f;
}

TEST(Diagnose, Table) {
  const std::string proxy = "http://CORP%5Cops:p%40ss%3Aw@proxy.corp:3128";
  const std::vector<CertificateFacts> inspected = {
      {"CN = api.corp.test", "CN = Corp Inspection CA", "Dec  1 00:00:00 2026 GMT", "Dec  1 00:00:00 2027 GMT"},
      {"CN = Corp Inspection CA", "CN = Corp Inspection CA", "Jan  1 00:00:00 2026 GMT", "Jan  1 00:00:00 2036 GMT"}};
  const std::vector<CertificateFacts> future = {
      {"CN = api.corp.test", "CN = Some CA", "Jan  1 00:00:00 2027 GMT", "Jan  1 00:00:00 2028 GMT"}};
  const std::vector<CertificateFacts> past = {
      {"CN = api.corp.test", "CN = Some CA", "Jan  1 00:00:00 2025 GMT", "Jan  1 00:00:00 2026 GMT"}};
  struct Case {
    const char* name;
    ExchangeFacts facts;
    Cause cause;
    std::string summary;
    std::string fixHas;
  };
  const Case cases[] = {
      {"407 from the proxy", F(CURLE_RECV_ERROR, 407, 0, "api.corp.test", "443", proxy, "proxy.corp"),
       Cause::ProxyAuthentication,
       "the proxy http://CORP%5Cops:********@proxy.corp:3128 asked for authentication (407) for api.corp.test:443",
       "percent-encode @ : / % in them (%40 %3A %2F %25)"},
      {"403 from the proxy", F(CURLE_RECV_ERROR, 403, 0, "api.corp.test", "8443", proxy, "proxy.corp"),
       Cause::ProxyRefused,
       "the proxy http://CORP%5Cops:********@proxy.corp:3128 refused the tunnel to api.corp.test:8443 (403)",
       "allow CONNECT to api.corp.test on port 8443"},
      {"another refusal", F(CURLE_RECV_ERROR, 503, 0, "api.corp.test", "443", "http://proxy.corp:3128", "proxy.corp"),
       Cause::ProxyRefused, "the proxy http://proxy.corp:3128 refused the tunnel to api.corp.test:443 (503)",
       "why it refuses"},
      {"a 2xx CONNECT is no refusal", F(CURLE_COULDNT_RESOLVE_HOST, 200, 0, "api.corp.test", "443", "http://p:1", "p"),
       Cause::NotResolved, "the name api.corp.test does not resolve on this machine", "/etc/resolv.conf"},
      {"the proxy's name", F(CURLE_COULDNT_RESOLVE_PROXY, 0, 0, "api.corp.test", "443", proxy, "proxy.corp"),
       Cause::ProxyNotResolved, "the proxy's name proxy.corp does not resolve on this machine", "proxy URL"},
      {"nothing at the proxy", F(CURLE_COULDNT_CONNECT, 0, 0, "api.corp.test", "443", proxy, "proxy.corp"),
       Cause::ProxyUnreachable, "nothing accepts connections at the proxy http://CORP%5Cops:********@proxy.corp:3128",
       "host and port"},
      {"refused without a proxy: libcurl's words say it", F(CURLE_COULDNT_CONNECT, 0, 0, "api.corp.test", "443"),
       Cause::None, "", ""},
      {"self-signed CA in the chain", F(CURLE_PEER_FAILED_VERIFICATION, 0, 19, "api.corp.test", "443", proxy,
                                       "proxy.corp", inspected),
       Cause::UntrustedIssuer,
       "the certificate chain of api.corp.test ends at \"CN = Corp Inspection CA\", which this machine does not trust",
       "update-ca-certificates; update-ca-trust on the RPM family"},
      {"issuer missing", F(CURLE_PEER_FAILED_VERIFICATION, 0, 20, "api.corp.test", "443", "", "", {inspected[0]}),
       Cause::UntrustedIssuer,
       "the certificate chain of api.corp.test ends at \"CN = Corp Inspection CA\", which this machine does not trust",
       "trust store"},
      {"untrusted, chain not seen", F(CURLE_PEER_FAILED_VERIFICATION, 0, 21, "api.corp.test", "443"),
       Cause::UntrustedIssuer,
       "the certificate chain of api.corp.test ends at a certificate authority, which this machine does not trust",
       "trust store"},
      {"not yet valid", F(CURLE_PEER_FAILED_VERIFICATION, 0, 9, "api.corp.test", "443", "", "", future),
       Cause::NotYetValid,
       "the certificate of api.corp.test is valid from Jan  1 00:00:00 2027 GMT, but this machine's clock says "
       "2026-12-18 06:00:00 UTC",
       "set the clock"},
      {"expired", F(CURLE_PEER_FAILED_VERIFICATION, 0, 10, "api.corp.test", "443", "", "", past),
       Cause::Expired,
       "the certificate of api.corp.test expired on Jan  1 00:00:00 2026 GMT (this machine's clock says "
       "2026-12-18 06:00:00 UTC)",
       "renewed"},
      {"another name", F(CURLE_PEER_FAILED_VERIFICATION, 0, 0, "api.corp.test", "443", "", "", past),
       Cause::NameMismatch, "the certificate api.corp.test sent is not for that name (it is for \"CN = api.corp.test\")",
       "issued for"},
      {"an HTTPS proxy's own certificate", [&] {
         auto f = F(CURLE_PEER_FAILED_VERIFICATION, 0, 20, "api.corp.test", "443", "https://proxy.corp:3129", "proxy.corp");
         f.peerIsProxy = true;
         return f;
       }(),
       Cause::UntrustedIssuer,
       "the certificate chain of the proxy proxy.corp ends at a certificate authority, which this machine does not trust",
       "trust store"},
      {"a TLS failure that is no verdict", F(CURLE_SSL_CONNECT_ERROR, 0, 0, "api.corp.test", "443"), Cause::None, "", ""},
      {"a time-out", F(CURLE_OPERATION_TIMEDOUT, 0, 0, "api.corp.test", "443", proxy, "proxy.corp"), Cause::None, "",
       ""},
  };
  for (const auto& c : cases) {
    Diagnosis d = Diagnose(c.facts);
    EXPECT_EQ(d.cause, c.cause) << c.name;
    EXPECT_EQ(d.summary, c.summary) << c.name;
    EXPECT_NE(d.fix.find(c.fixHas), std::string::npos) << c.name << ": " << d.fix;
    EXPECT_EQ((d.summary + d.fix).find("p%40ss"), std::string::npos) << c.name;
    EXPECT_EQ(CauseText(d), c.cause == Cause::None ? "" : ": " + d.summary + "; " + d.fix) << c.name;
  }
}

// A proxy's refusal of the tunnel reaches the error's text after libcurl's words, with the
// proxy's password masked, and the error carries the diagnosis.
TEST(Diagnose, ProxyRefusalsOfARealExchange) {
  struct Case {
    const char* reply;
    Cause cause;
    std::string tail;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       Cause::ProxyAuthentication, "asked for authentication (407) for service.test:443; check the user name"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Cause::ProxyRefused,
       "refused the tunnel to service.test:443 (403); the proxy's policy forbids it"},
  };
  for (const auto& c : cases) {
    RecordingServer proxy;
    proxy.reply = c.reply;
    std::string proxyURL = "http://ops:s3cret%40pw@127.0.0.1:" + std::to_string(proxy.server.port());
    ScopedEnv a("HTTPS_PROXY", proxyURL.c_str()), b("https_proxy", nullptr), e("NO_PROXY", nullptr),
        f("no_proxy", nullptr);
    testing::ForgetProxyEnv();
    auto resp = Do(Request{"GET", "https://service.test/machine_config", {}, std::nullopt}, Options{});
    testing::ForgetProxyEnv();
    ASSERT_FALSE(resp);
    std::string text = errors::Text(resp.error());
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("Get \"https://service.test/machine_config\": "), std::string::npos) << text;
    EXPECT_NE(text.find(": the proxy http://ops:********@127.0.0.1:" + std::to_string(proxy.server.port()) + " " +
                        c.tail),
              std::string::npos)
        << text;
    auto d = DiagnosisOf(resp.error());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cause, c.cause);
  }
}

// A chain that ends at a CA the store does not hold names that CA, read from a second handshake.
TEST(Diagnose, AnUntrustedChainNamesItsCA) {
  testsupport::TempDir dir;
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + dir.path() + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!run("openssl req -x509 " + ec + " -days 2 -subj '/CN=Corp Inspection CA' -keyout ca.key -out ca.crt") ||
      !run("openssl req " + ec + " -subj /CN=127.0.0.1 -keyout server.key -out server.csr") ||
      !run("printf 'subjectAltName=IP:127.0.0.1\\n' >san.ext && openssl x509 -req -in server.csr -CA ca.crt "
           "-CAkey ca.key -CAcreateserial -days 1 -extfile san.ext -out server.crt") ||
      !run("openssl req -x509 " + ec + " -days 1 -subj /CN=other -keyout other.key -out other.crt"))
    GTEST_SKIP() << "openssl cannot make certificates here";
  testsupport::BasicHTTPServer<httplib::SSLServer> srv((dir / "server.crt").c_str(), (dir / "server.key").c_str());
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("inspected", "text/plain"); });
  srv.Start();
  ScopedEnv f("SSL_CERT_FILE", (dir / "other.crt").c_str()), d("SSL_CERT_DIR", nullptr);
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"GET", "https://127.0.0.1:" + std::to_string(srv.port()) + "/", {}, std::nullopt},
                   Options{.shared = sharedTransport, .useProxy = false});
    ASSERT_FALSE(resp);
    std::string text = errors::Text(resp.error());
    EXPECT_NE(text.find("SSL certificate problem: "), std::string::npos) << text;
    EXPECT_NE(text.find("the certificate chain of 127.0.0.1 ends at \"CN = Corp Inspection CA\", which this machine "
                        "does not trust; if a proxy inspects TLS"),
              std::string::npos)
        << text;
    auto diag = DiagnosisOf(resp.error());
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->cause, Cause::UntrustedIssuer);
  }
}

}  // namespace
}  // namespace ks::http
