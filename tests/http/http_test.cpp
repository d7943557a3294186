#include "http/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/env.h"
#include "support/servers.h"
#include "support/tls.h"

namespace ks::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPServer;
using testsupport::RawServer;
using testsupport::RecordingServer;
using testsupport::ScopedEnv;

std::shared_ptr<const TransportError> transportError(const errors::Err& err) {
  return errors::As<TransportError>(err);
}

TEST(HTTP, GetReadsStatusHeadersAndBody) {
  HTTPServer srv;
  srv->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 203;
    res.set_header("X-Reply", "yes");
    res.set_content("hello world", "text/plain");
  });
  srv.Start();
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"GET", srv.URL("/hello"), {}, std::nullopt}, Options{.shared = sharedTransport});
    ASSERT_TRUE(resp) << errors::Text(resp.error());
    EXPECT_EQ(resp->status, 203);
    EXPECT_EQ(resp->body, "hello world");
    bool found = false;
    for (const auto& h : resp->headers)
      if (h.name == "X-Reply" && h.value == "yes") found = true;
    EXPECT_TRUE(found);
  }
}

TEST(HTTP, ErrorStatusIsAResponse) {
  HTTPServer srv;
  srv->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  srv.Start();
  auto resp = Do(Request{"GET", srv.URL("/missing"), {}, std::nullopt}, Options{});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "nope");
}

TEST(HTTP, HeadersGoOnTheWireWithTheirExactCaseAndOrder) {
  RecordingServer rec;
  Request req{"POST", rec.server.URL("/x"),
              {{"Content-Type", "application/json"},
               {"X-Kestrune-Request-ID", "KS-1"},
               {"authorization", "secret"},
               {"X-Empty", ""}},
              std::string(3000, 'a')};
  auto resp = Do(req, Options{});
  ASSERT_TRUE(resp) << errors::Text(resp.error());
  auto got = rec.got();
  ASSERT_EQ(got.size(), 1u);
  const std::string& raw = got[0];
  EXPECT_TRUE(raw.starts_with("POST /x HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Kestrune-Request-ID: KS-1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nauthorization: secret\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Empty:"), std::string::npos) << raw;
  EXPECT_LT(raw.find("X-Kestrune-Request-ID"), raw.find("authorization"));
  EXPECT_NE(raw.find("\r\nContent-Length: 3000\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Expect:"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + std::string(3000, 'a')));
}

TEST(HTTP, RequestWithoutBodySendsNoBody) {
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
    RecordingServer rec;
    auto resp = Do(Request{method, rec.server.URL("/r"), {}, std::nullopt}, Options{});
    ASSERT_TRUE(resp) << method << ": " << errors::Text(resp.error());
    auto got = rec.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(method + " /r HTTP/1.1\r\n")) << got[0];
    // The methods that usually carry a body say that this one is empty.
    bool zeroLength = method == "POST" || method == "PUT" || method == "PATCH";
    EXPECT_EQ(got[0].find("Content-Length: 0\r\n") != std::string::npos, zeroLength) << got[0];
    if (!zeroLength) {
      EXPECT_EQ(got[0].find("Content-Length"), std::string::npos) << got[0];
    }
    EXPECT_EQ(got[0].find("Content-Type"), std::string::npos) << got[0];
    EXPECT_TRUE(got[0].ends_with("\r\n\r\n"));
  }
}

TEST(HTTP, BodyWithOtherMethodsAndEmptyBody) {
  for (std::string method : {"PUT", "PATCH", "DELETE", "POST"}) {
    RecordingServer rec;
    auto resp = Do(Request{method, rec.server.URL("/r"), {}, std::string("{}")}, Options{});
    ASSERT_TRUE(resp) << errors::Text(resp.error());
    auto got = rec.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(method + " /r HTTP/1.1\r\n")) << got[0];
    EXPECT_NE(got[0].find("\r\nContent-Length: 2\r\n"), std::string::npos) << got[0];
    // libcurl's form content type is not added.
    EXPECT_EQ(got[0].find("x-www-form-urlencoded"), std::string::npos) << got[0];
    EXPECT_TRUE(got[0].ends_with("\r\n\r\n{}"));
  }
  RecordingServer rec;
  auto resp = Do(Request{"POST", rec.server.URL("/r"), {}, std::string()}, Options{});
  ASSERT_TRUE(resp);
  EXPECT_NE(rec.got().at(0).find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST(HTTP, RefusesLineBreaksAndNULInHeaders) {
  RecordingServer rec;
  for (std::string bad : {std::string("key\r\nX-Evil: 1"), std::string("key\n"), std::string("ke\ry"),
                          std::string("k\0y", 3)}) {
    auto resp = Do(Request{"GET", rec.server.URL(), {{"Authorization", bad}}, std::nullopt}, Options{});
    ASSERT_FALSE(resp);
    std::string text = errors::Text(resp.error());
    EXPECT_EQ(text, "Invalid HTTP header value: it holds a line break or NUL character");
    EXPECT_EQ(text.find("key"), std::string::npos);
  }
  auto resp = Do(Request{"GET", rec.server.URL(), {{"Bad Name", "v"}}, std::nullopt}, Options{});
  ASSERT_FALSE(resp);
  EXPECT_EQ(errors::Text(resp.error()), "Invalid HTTP header name");
  EXPECT_TRUE(rec.got().empty());
  EXPECT_EQ(rec.server.accepted(), 0);
}

TEST(HTTP, FollowsRedirectsUpToTen) {
  HTTPServer srv;
  srv->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
    res.set_content("redirect body", "text/plain");
  });
  srv->Post("/post-redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/after");
  });
  srv->Get("/after", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("after " + req.body, "text/plain");
  });
  srv->Post("/keep", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/kept");
  });
  srv->Post("/kept", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("kept " + req.body, "text/plain");
  });
  srv.Start();

  auto ten = Do(Request{"GET", srv.URL("/hop/10"), {}, std::nullopt}, Options{});
  ASSERT_TRUE(ten) << errors::Text(ten.error());
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = Do(Request{"GET", srv.URL("/hop/11"), {}, std::nullopt}, Options{});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(errors::Text(eleven.error()), "Get \"/hop/0\": stopped after 10 redirects");

  auto none = Do(Request{"GET", srv.URL("/hop/3"), {}, std::nullopt}, Options{.maxRedirects = 0});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->body, "redirect body");

  auto see = Do(Request{"POST", srv.URL("/post-redirect"), {}, std::string("data")}, Options{});
  ASSERT_TRUE(see) << errors::Text(see.error());
  EXPECT_EQ(see->body, "after ");

  auto keep = Do(Request{"POST", srv.URL("/keep"), {}, std::string("data")}, Options{});
  ASSERT_TRUE(keep) << errors::Text(keep.error());
  EXPECT_EQ(keep->body, "kept data");

  std::string streamed;
  auto status = Stream(Request{"GET", srv.URL("/hop/2"), {}, std::nullopt}, Options{}, [&](std::string_view c) {
    streamed += c;
    return true;
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(streamed, "arrived");
}

TEST(HTTP, CredentialsDoNotFollowARedirectToAnotherHost) {
  RecordingServer target;
  HTTPServer origin;
  std::string elsewhere = "http://localhost:" + std::to_string(target.server.port()) + "/landing";
  origin->Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere);
  });
  origin->Get("/here", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/same");
  });
  origin->Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  origin.Start();
  auto away = Do(Request{"GET", origin.URL("/away"), {{"Authorization", "key"}, {"X-Other", "o"}}, std::nullopt},
                 Options{});
  ASSERT_TRUE(away) << errors::Text(away.error());
  auto got = target.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("Authorization"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("X-Other: o"), std::string::npos) << got[0];

  auto here = Do(Request{"GET", origin.URL("/here"), {{"Authorization", "key"}}, std::nullopt}, Options{});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->body, "key");
}

TEST(HTTP, StreamHandsOverChunksAndStopsWhenTheSinkRefuses) {
  HTTPServer srv;
  std::string big(1 << 20, 'z');
  srv->Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  srv.Start();
  std::string got;
  size_t chunks = 0;
  auto status = Stream(Request{"GET", srv.URL("/big"), {}, std::nullopt}, Options{}, [&](std::string_view c) {
    got += c;
    ++chunks;
    return true;
  });
  ASSERT_TRUE(status) << errors::Text(status.error());
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1u);

  auto refused = Stream(Request{"GET", srv.URL("/big"), {}, std::nullopt}, Options{},
                        [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  auto te = transportError(refused.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->Kind(), Failure::Other);
  EXPECT_TRUE(te->Text().ends_with(": writing the response body failed")) << te->Text();

  // A sink that throws ends the transfer with an error; nothing escapes into libcurl.
  auto threw = Stream(Request{"GET", srv.URL("/big"), {}, std::nullopt}, Options{},
                      [](std::string_view) -> bool { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(threw);
  EXPECT_TRUE(errors::Text(threw.error()).ends_with(": reading the reply body failed: disk on fire"))
      << errors::Text(threw.error());
}

TEST(HTTP, RefusedConnectionIsATransportError) {
  int port = testsupport::closedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/path";
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{.shared = sharedTransport});
    ASSERT_FALSE(resp);
    auto te = transportError(resp.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->Kind(), Failure::Refused);
    EXPECT_EQ(te->OSErrno(), ECONNREFUSED);
    EXPECT_TRUE(te->Text().starts_with("Get \"" + url + "\": ")) << te->Text();
  }
  auto post = Do(Request{"POST", url, {}, std::string("x")}, Options{});
  ASSERT_FALSE(post);
  EXPECT_TRUE(errors::Text(post.error()).starts_with("Post \"" + url + "\": "));
}

TEST(HTTP, ConnectionResetCarriesECONNRESET) {
  RawServer srv([](int fd) {
    testsupport::readRequest(fd);
    testsupport::resetClose(fd);
  });
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"POST", srv.URL("/r"), {}, std::string("{}")}, Options{.shared = sharedTransport});
    ASSERT_FALSE(resp);
    auto te = transportError(resp.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->Kind(), Failure::Reset);
    EXPECT_EQ(te->OSErrno(), ECONNRESET);
    EXPECT_NE(te->Text().find("Connection reset by peer"), std::string::npos) << te->Text();
  }
  // A fresh handle per request: the next, successful request does not report a stale errno.
  RecordingServer ok;
  auto fine = Do(Request{"GET", ok.server.URL(), {}, std::nullopt}, Options{});
  EXPECT_TRUE(fine);
}

TEST(HTTP, TimeLimitCoversTheWholeExchange) {
  std::atomic<bool> release{false};
  RawServer srv([&](int fd) {
    testsupport::readRequest(fd);
    testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    testsupport::waitFor([&] { return release.load(); }, 5s);
    ::close(fd);
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = Do(Request{"GET", srv.URL(), {}, std::nullopt}, Options{.timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  // The reply arrived; its body ran into the limit.
  ASSERT_TRUE(resp) << errors::Text(resp.error());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "partial");
  EXPECT_EQ(FailureOf(resp->bodyError), Failure::TimedOut);
  EXPECT_LT(took, 3s);
}

TEST(HTTP, TLSFailureAgainstAServerThatIsNotTLS) {
  RawServer srv([](int fd) {
    char buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);
    testsupport::sendAll(fd, "this is not TLS at all\r\n\r\n");
    ::close(fd);
  });
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{});
  ASSERT_FALSE(resp);
  auto te = transportError(resp.error());
  ASSERT_TRUE(te);
  EXPECT_TRUE(te->Text().starts_with("Get \"" + url + "\": ")) << te->Text();
  EXPECT_NE(te->OSErrno(), ECONNRESET);
  EXPECT_NE(te->Kind(), Failure::Reset);
}

TEST(HTTP, TLSIsVerifiedAgainstTheSystemRoots) {
  testsupport::SelfSignedCert cert;
  if (!cert.ok) GTEST_SKIP() << "openssl cannot make a certificate here";
  testsupport::BasicHTTPServer<httplib::SSLServer> srv(cert.cert().c_str(), cert.key().c_str());
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  srv.Start();
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{.shared = sharedTransport});
    ASSERT_FALSE(resp);
    auto te = transportError(resp.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->Kind(), Failure::TLS) << te->Text();
    EXPECT_TRUE(te->Text().starts_with("Get \"" + url + "\": ")) << te->Text();
  }
}

TEST(HTTP, URLHelpers) {
  EXPECT_EQ(ParseURLError("https://example.com/a"), nullptr);
  auto err = ParseURLError("http://[::1/x");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Text(err).starts_with("parse \"http://[::1/x\": ")) << errors::Text(err);
  EXPECT_NE(ParseURLError("http://exa mple.com/"), nullptr);
  EXPECT_EQ(CanonicalURL("HTTPS://Example.COM/a/b"), "https://Example.COM/a/b");
  EXPECT_EQ(CanonicalURL("https://h/machine_config"), "https://h/machine_config");
  EXPECT_EQ(CanonicalURL("::bad"), "::bad");
}

// ---- proxy choice ----

struct ProxyCase {
  ProxyEnv env;
  std::string url;
  std::string want;
};

TEST(Proxy, ChoiceTable) {
  const ProxyEnv both{"http://hp:3128", "http://sp:3129", ""};
  std::vector<ProxyCase> cases = {
      // scheme picks the variable; no fall-back to the other
      {both, "http://example.com/", "http://hp:3128"},
      {both, "https://example.com/", "http://sp:3129"},
      {{"http://hp:3128", "", ""}, "https://example.com/", ""},
      {{"", "http://sp:3129", ""}, "http://example.com/", ""},
      {both, "ftp://example.com/", ""},
      // no scheme means http://, no port means the scheme's default port
      {{"hp:3128", "", ""}, "http://example.com/", "http://hp:3128"},
      {{"hp", "", ""}, "http://example.com/", "http://hp:80"},
      {{"", "https://sp", ""}, "https://example.com/", "https://sp:443"},
      {{"", "user:pw@sp", ""}, "https://example.com/", "http://user:pw@sp:80"},
      {{"socks5://s", "", ""}, "http://example.com/", "socks5://s:1080"},
      // localhost and loopback never
      {both, "http://localhost:8080/", ""},
      {both, "http://LOCALHOST/", ""},
      {both, "http://127.0.0.1:9/", ""},
      {both, "http://127.3.4.5/", ""},
      {both, "https://[::1]:8443/", ""},
      {both, "http://localhost.example.com/", "http://hp:3128"},
      // NO_PROXY host names: host and sub-domains
      {{"hp:1", "sp:2", "example.com"}, "http://example.com/", ""},
      {{"hp:1", "sp:2", "example.com"}, "https://a.b.example.com/", ""},
      {{"hp:1", "sp:2", "example.com"}, "http://notexample.com/", "http://hp:1"},
      {{"hp:1", "sp:2", " Example.COM , other"}, "http://EXAMPLE.com/", ""},
      // leading "." or "*." : sub-domains only
      {{"hp:1", "sp:2", ".example.com"}, "http://example.com/", "http://hp:1"},
      {{"hp:1", "sp:2", ".example.com"}, "http://www.example.com/", ""},
      {{"hp:1", "sp:2", "*.example.com"}, "http://example.com/", "http://hp:1"},
      {{"hp:1", "sp:2", "*.example.com"}, "http://www.example.com/", ""},
      // IP addresses and CIDR ranges
      {{"hp:1", "sp:2", "10.1.2.3"}, "http://10.1.2.3/", ""},
      {{"hp:1", "sp:2", "10.1.2.3"}, "http://10.1.2.4/", "http://hp:1"},
      {{"hp:1", "sp:2", "10.0.0.0/8"}, "http://10.200.0.1/", ""},
      {{"hp:1", "sp:2", "10.0.0.0/8"}, "http://11.0.0.1/", "http://hp:1"},
      {{"hp:1", "sp:2", "169.254.169.254/32"}, "http://169.254.169.254/latest", ""},
      {{"hp:1", "sp:2", "fd00::/8"}, "http://[fd12::1]/", ""},
      {{"hp:1", "sp:2", "fd00::/8"}, "http://[fe80::1]/", "http://hp:1"},
      {{"hp:1", "sp:2", "2001:db8::1"}, "https://[2001:db8::1]/", ""},
      // entries with a port match that port only (default ports count)
      {{"hp:1", "sp:2", "example.com:8080"}, "http://example.com:8080/", ""},
      {{"hp:1", "sp:2", "example.com:8080"}, "http://example.com/", "http://hp:1"},
      {{"hp:1", "sp:2", "example.com:443"}, "https://example.com/", ""},
      {{"hp:1", "sp:2", "10.1.2.3:80"}, "http://10.1.2.3/", ""},
      {{"hp:1", "sp:2", "10.1.2.3:81"}, "http://10.1.2.3/", "http://hp:1"},
      {{"hp:1", "sp:2", "[2001:db8::1]:443"}, "https://[2001:db8::1]/", ""},
      // "*" for everything; empty entries ignored
      {{"hp:1", "sp:2", "*"}, "https://anything.example/", ""},
      {{"hp:1", "sp:2", ",,"}, "http://example.com/", "http://hp:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseProxy(c.env, c.url), c.want)
        << "HTTP_PROXY=" << c.env.httpProxy << " HTTPS_PROXY=" << c.env.httpsProxy << " NO_PROXY=" << c.env.noProxy
        << " url=" << c.url;
  }
}

TEST(Proxy, EnvironmentUpperCaseWinsAndEmptyIsUnset) {
  {
    ScopedEnv a("HTTP_PROXY", "upper:1"), b("http_proxy", "lower:1");
    ScopedEnv c("HTTPS_PROXY", ""), d("https_proxy", "lower:2");
    ScopedEnv e("NO_PROXY", nullptr), f("no_proxy", "x.example");
    ProxyEnv env = ReadProxyEnv();
    EXPECT_EQ(env.httpProxy, "upper:1");
    EXPECT_EQ(env.httpsProxy, "lower:2");
    EXPECT_EQ(env.noProxy, "x.example");
  }
  {
    ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr);
    ScopedEnv c("HTTPS_PROXY", nullptr), d("https_proxy", nullptr);
    ScopedEnv e("NO_PROXY", ""), f("no_proxy", "");
    ProxyEnv env = ReadProxyEnv();
    EXPECT_EQ(env.httpProxy, "");
    EXPECT_EQ(env.httpsProxy, "");
    EXPECT_EQ(env.noProxy, "");
  }
}

// The shared transport sends a request for a non-loopback host through the proxy of the
// environment (read once), while a private exchange never uses a proxy.
TEST(Proxy, SharedTransportUsesTheProxyReadOnce) {
  RecordingServer proxy;
  proxy.reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
  RecordingServer direct;
  std::string proxyURL = "127.0.0.1:" + std::to_string(proxy.server.port());
  {
    ScopedEnv a("HTTP_PROXY", proxyURL.c_str()), b("http_proxy", nullptr);
    ScopedEnv c("NO_PROXY", nullptr), d("no_proxy", nullptr);
    testing::ForgetProxyEnv();

    auto resp = Do(Request{"GET", "http://service.test/machine_config", {{"Authorization", "k"}}, std::nullopt},
                   Options{});
    ASSERT_TRUE(resp) << errors::Text(resp.error());
    EXPECT_EQ(resp->body, "via proxy");
    auto got = proxy.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("GET http://service.test/machine_config HTTP/1.1\r\n")) << got[0];

    // Loopback is never proxied.
    auto loop = Do(Request{"GET", direct.server.URL("/d"), {}, std::nullopt}, Options{});
    ASSERT_TRUE(loop);
    EXPECT_EQ(direct.got().size(), 1u);
    EXPECT_EQ(proxy.got().size(), 1u);
  }
  // The variables are gone now, but the transport keeps what it read at its first request.
  {
    ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr);
    auto again = Do(Request{"GET", "http://service.test/again", {}, std::nullopt}, Options{});
    ASSERT_TRUE(again) << errors::Text(again.error());
    EXPECT_EQ(proxy.got().size(), 2u);

    // A private exchange never goes through the proxy (service.test does not resolve).
    auto priv = Do(Request{"GET", "http://service.test/private", {}, std::nullopt},
                   Options{.shared = false, .useProxy = false, .connectTimeout = 2000ms, .timeout = 3000ms});
    EXPECT_FALSE(priv);
    EXPECT_EQ(proxy.got().size(), 2u);
  }
  testing::ForgetProxyEnv();
}

// A proxy value that libcurl refuses (bad syntax, unsupported scheme) is echoed by libcurl in its
// error text; the password inside it never reaches the error.
TEST(Proxy, RefusedProxyValueKeepsThePasswordOutOfTheError) {
  for (const char* value : {"ftp://user:s3cretpw@127.0.0.1:21", "http://user:s3cretpw@[zz"}) {
    ScopedEnv a("HTTP_PROXY", value), b("http_proxy", nullptr), c("NO_PROXY", nullptr), d("no_proxy", nullptr);
    testing::ForgetProxyEnv();
    auto resp = Do(Request{"GET", "http://service.test/machine_config", {}, std::nullopt},
                   Options{.connectTimeout = 2000ms, .timeout = 3000ms});
    ASSERT_FALSE(resp);
    std::string text = errors::Text(resp.error());
    EXPECT_EQ(text.find("s3cretpw"), std::string::npos) << text;
    EXPECT_NE(text.find("user:********@"), std::string::npos) << text;
  }
  testing::ForgetProxyEnv();
}

// An https:// URL goes through HTTPS_PROXY with a CONNECT tunnel that carries no request header.
TEST(Proxy, HTTPSGoesThroughATunnel) {
  RecordingServer proxy;
  proxy.reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.server.port());
  ScopedEnv a("HTTPS_PROXY", proxyURL.c_str()), b("https_proxy", nullptr), c("HTTP_PROXY", nullptr),
      d("http_proxy", nullptr), e("NO_PROXY", nullptr), f("no_proxy", nullptr);
  testing::ForgetProxyEnv();
  auto resp = Do(Request{"GET", "https://service.test/machine_config", {{"Authorization", "TUNNEL-KEY"}}, std::nullopt},
                 Options{});
  ASSERT_FALSE(resp);
  auto got = proxy.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("CONNECT service.test:443 HTTP/1.1\r\n")) << got[0];
  EXPECT_EQ(got[0].find("TUNNEL-KEY"), std::string::npos) << got[0];
  testing::ForgetProxyEnv();
}

TEST(Proxy, LibcurlsOwnEnvironmentRulesAreNotUsed) {
  // libcurl alone would take the lower-case http_proxy; the request must go direct, since our
  // choice (loopback: direct) is handed over explicitly.
  RecordingServer direct;
  ScopedEnv a("http_proxy", "http://127.0.0.1:1"), b("HTTP_PROXY", nullptr), c("no_proxy", nullptr),
      d("NO_PROXY", nullptr);
  testing::ForgetProxyEnv();
  for (bool sharedTransport : {true, false}) {
    auto resp = Do(Request{"GET", direct.server.URL(), {}, std::nullopt},
                   Options{.shared = sharedTransport, .useProxy = sharedTransport});
    ASSERT_TRUE(resp) << errors::Text(resp.error());
  }
  testing::ForgetProxyEnv();
}

// The client's end of the connection to `port` on loopback, among this process's descriptors; -1
// when there is none.
int clientSocketTo(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// A program started while a connection is open (or pooled) must not inherit it.
TEST(HTTP, SocketsAreCloseOnExec) {
  for (bool sharedTransport : {true, false}) {
    SCOPED_TRACE(sharedTransport ? "shared transport" : "private exchange");
    RawServer srv([](int fd) {
      testsupport::readRequest(fd);
      testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      ::close(fd);
    });
    int seen = -1;
    int flags = -1;
    auto status = Stream(Request{"GET", srv.URL("/"), {}, std::nullopt},
                         Options{.shared = sharedTransport, .useProxy = false}, [&](std::string_view) {
                           seen = clientSocketTo(srv.port());
                           if (seen >= 0) flags = ::fcntl(seen, F_GETFD);
                           return true;
                         });
    ASSERT_TRUE(status) << errors::Text(status.error());
    ASSERT_GE(seen, 0) << "no connection to the server found during the transfer";
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << seen << " has flags " << flags;
  }
}

}  // namespace
}  // namespace ks::http
