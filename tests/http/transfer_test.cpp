// Replies that arrive broken, size and stall limits, where credentials may go, and what each
// libcurl failure means to callers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "http/failure.h"
#include "http/http.h"
#include "support/env.h"
#include "support/servers.h"
#include "support/tls.h"

namespace ks::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawServer;
using testsupport::RecordingServer;

TEST(Failure, ClassifiesLibcurlResults) {
  struct Case {
    CURLcode code;
    int osErrno;
    Failure want;
  };
  const Case cases[] = {
      {CURLE_PARTIAL_FILE, 0, Failure::CutShort},
      {CURLE_RECV_ERROR, ECONNRESET, Failure::Reset},
      {CURLE_SEND_ERROR, ECONNRESET, Failure::Reset},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, Failure::Reset},
      {CURLE_RECV_ERROR, 0, Failure::Other},
      {CURLE_SEND_ERROR, EPIPE, Failure::Other},
      {CURLE_OPERATION_TIMEDOUT, 0, Failure::TimedOut},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, Failure::Refused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, Failure::Other},
      {CURLE_COULDNT_CONNECT, ECONNRESET, Failure::Other},
      {CURLE_SSL_CONNECT_ERROR, 0, Failure::TLS},
      {CURLE_PEER_FAILED_VERIFICATION, 0, Failure::TLS},
      {CURLE_SSL_CACERT_BADFILE, 0, Failure::TLS},
      {CURLE_SSL_CERTPROBLEM, 0, Failure::TLS},
      {CURLE_TOO_MANY_REDIRECTS, 0, Failure::TooManyRedirects},
      {CURLE_COULDNT_RESOLVE_HOST, 0, Failure::Other},
      {CURLE_GOT_NOTHING, 0, Failure::Other},
      {CURLE_WRITE_ERROR, 0, Failure::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(detail::Classify(c.code, c.osErrno), c.want);
  }
  EXPECT_EQ(FailureOf(errors::WithContext(std::make_shared<TransportError>(Failure::Reset, ECONNRESET, "x"), "o")),
            Failure::Reset);
  EXPECT_EQ(FailureOf(errors::Plain("Connection reset by peer")), std::nullopt);
  EXPECT_EQ(FailureOf(nullptr), std::nullopt);
}

// What a raw server sends after reading the request: `bytes`, then a reset or a close.
struct Scripted {
  std::string bytes;
  bool reset = false;
};

RawServer scriptedServer(const Scripted& s) {
  return RawServer([s](int fd) {
    testsupport::readRequest(fd);
    testsupport::sendAll(fd, s.bytes);
    if (s.reset) {
      testsupport::resetClose(fd);
      return;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  });
}

// Once the status line and headers are in, the exchange gives the reply; a body that could not be
// read whole is a separate error beside it. Without a complete head there is no reply.
TEST(Transfer, AReplyThatArrivedIsAReply) {
  struct Case {
    std::string name;
    Scripted script;
    std::optional<long> status;  // nullopt: no reply, an error of the exchange
    Failure failure;             // of the body (with a status) or of the exchange
    std::string body = "";
    std::string why = "";  // the end of the error's text
  };
  const Case cases[] = {
      {"200 cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"}, 200, Failure::CutShort, "partial",
       "transfer closed with 93 bytes remaining to read"},
      {"200 reset in the body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true}, 200,
       Failure::Reset, "partial", "Recv failure: Connection reset by peer"},
      {"404 cut short", {"HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nno"}, 404, Failure::CutShort, "no"},
      {"504 cut short, no body at all", {"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 50\r\n\r\n"}, 504,
       Failure::CutShort},
      {"chunked body cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, 200,
       Failure::CutShort, "hello"},
      {"nothing", {""}, std::nullopt, Failure::Other, "", "Empty reply from server"},
      {"reset before a reply", {"", true}, std::nullopt, Failure::Reset},
      {"head then reset", {"HTTP/1.1 200 OK\r\nContent-Len", true}, std::nullopt, Failure::Reset},
      // libcurl itself calls this "out of memory"
      {"a header line over libcurl's limit",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(CURL_MAX_HTTP_HEADER + 10, 'x') + "\r\n\r\n"}, std::nullopt,
       Failure::Other, "", "a reply header is larger than the 102400 bytes accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv = scriptedServer(c.script);
    const std::string url = srv.URL("/doc");
    auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{.shared = false, .useProxy = false});
    errors::Err err;
    if (c.status) {
      ASSERT_TRUE(resp) << errors::Text(resp.error());
      EXPECT_EQ(resp->status, *c.status);
      EXPECT_EQ(resp->body, c.body);
      err = resp->bodyError;
      ASSERT_TRUE(err);
    } else {
      ASSERT_FALSE(resp) << resp->status;
      err = resp.error();
    }
    EXPECT_EQ(FailureOf(err), c.failure) << errors::Text(err);
    EXPECT_TRUE(errors::Text(err).starts_with("Get \"" + url + "\": ")) << errors::Text(err);
    EXPECT_TRUE(errors::Text(err).ends_with(c.why)) << errors::Text(err);

    // Stream: the sink's copy is incomplete, so a body that failed is the exchange's error.
    if (c.status) {
      RawServer again = scriptedServer(c.script);
      auto streamed = Stream(Request{"GET", again.URL("/doc"), {}, std::nullopt}, Options{},
                             [](std::string_view) { return true; });
      ASSERT_FALSE(streamed);
      EXPECT_EQ(FailureOf(streamed.error()), c.failure);
    }
  }
}

TEST(Transfer, BodyLimitKeepsWhatFitsAndNamesTheLimit) {
  const std::string body(100, 'b');
  RecordingServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body);
  const std::string url = srv.server.URL("/big");
  struct Case {
    std::size_t limit;
    bool fits;
  };
  for (auto [limit, fits] : {Case{0, true}, Case{100, true}, Case{101, true}, Case{99, false}, Case{10, false}}) {
    SCOPED_TRACE(limit);
    auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{.maxBodyBytes = limit});
    ASSERT_TRUE(resp) << errors::Text(resp.error());
    if (fits) {
      EXPECT_EQ(resp->body, body);
      EXPECT_FALSE(resp->bodyError);
      continue;
    }
    EXPECT_EQ(resp->body, body.substr(0, limit));
    EXPECT_EQ(FailureOf(resp->bodyError), Failure::BodyTooLarge);
    EXPECT_EQ(errors::Text(resp->bodyError), "Get \"" + url + "\": the reply body is larger than the limit of " +
                                                 std::to_string(limit) + " bytes");
  }
  // A stream has no size limit: it goes to disk, not to memory.
  std::string streamed;
  auto st = Stream(Request{"GET", url, {}, std::nullopt}, Options{.maxBodyBytes = 10}, [&](std::string_view c) {
    streamed += c;
    return true;
  });
  ASSERT_TRUE(st) << errors::Text(st.error());
  EXPECT_EQ(streamed, body);
}

// A transfer that stops moving ends after the stall window; the shipped default is 1 KiB/s over a
// minute, shortened here to one second.
TEST(Transfer, StalledTransferEnds) {
  EXPECT_EQ(Options{}.stall.bytesPerSecond, 1024);
  EXPECT_EQ(Options{}.stall.window, 60s);

  std::atomic<bool> release{false};
  auto stalling = [&] {
    return RawServer([&](int fd) {
      testsupport::readRequest(fd);
      testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes");
      testsupport::waitFor([&] { return release.load(); }, 20s);
      ::close(fd);
    });
  };
  const Options opts{.stall = StallLimit{1024, 1s}};
  RawServer pkg = stalling();
  auto streamed = Stream(Request{"GET", pkg.URL("/pkg"), {}, std::nullopt}, opts, [](std::string_view) { return true; });
  RawServer doc = stalling();
  auto resp = Do(Request{"GET", doc.URL("/doc"), {}, std::nullopt}, opts);
  release = true;
  ASSERT_FALSE(streamed);
  EXPECT_EQ(FailureOf(streamed.error()), Failure::TimedOut);
  EXPECT_NE(errors::Text(streamed.error()).find("too slow"), std::string::npos) << errors::Text(streamed.error());
  ASSERT_TRUE(resp) << errors::Text(resp.error());
  EXPECT_EQ(resp->body, "first bytes");
  EXPECT_EQ(FailureOf(resp->bodyError), Failure::TimedOut);
}

// Every libcurl setting counts: one it refuses ends the exchange before a connection is made.
TEST(Transfer, ASettingLibcurlRefusesStopsTheExchangeUnsent) {
  RecordingServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // libcurl refuses option texts longer than 8,000,000 bytes (CURL_MAX_INPUT_LENGTH).
  const std::string method(8'000'001, 'X');
  auto resp = Do(Request{method, srv.server.URL("/"), {}, std::nullopt}, Options{});
  ASSERT_FALSE(resp);
  const std::string text = errors::Text(resp.error());
  EXPECT_NE(text.find("setting up the transfer failed: A libcurl function was given a bad argument"), std::string::npos)
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
  EXPECT_EQ(srv.server.accepted(), 0);
}

TEST(URL, OriginOfAURL) {
  struct Case {
    std::string url;
    Origin want;
  };
  const Case cases[] = {
      {"http://example.com/a", {"http", "example.com", "80"}},
      {"HTTPS://Example.COM/a", {"https", "example.com", "443"}},
      {"https://example.com:8443", {"https", "example.com", "8443"}},
      {"http://user:pw@10.0.0.1:8080/x?y", {"http", "10.0.0.1", "8080"}},
      {"https://[::1]:9000/", {"https", "::1", "9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = URL::Parse(c.url);
    ASSERT_TRUE(u) << errors::Text(u.error());
    EXPECT_EQ(u->GetOrigin(), c.want);
  }
  EXPECT_FALSE(URL::Parse("no scheme here"));
  EXPECT_TRUE(URL::Parse("proxy.example:3128", URL::Form::GuessScheme));
  EXPECT_FALSE(URL::Parse("http://"));
  EXPECT_TRUE(URL::Parse("http://", URL::Form::NoAuthority));
}

// Authorization (and cookies) go only to the origin the request started at: not to another port,
// another scheme, a sub-domain or another host, and not back after the chain left the origin.
TEST(Transfer, CredentialsGoOnlyToTheOriginalOrigin) {
  RecordingServer target;  // another port of the same host
  std::atomic<int> stage{0};
  std::string otherPort = target.server.URL("/landing");
  std::string subdomain;  // filled below: same port, a sub-domain of localhost
  RawServer origin([&](int fd) {
    std::string req = testsupport::readRequest(fd);
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    std::string reply;
    auto redirect = [](const std::string& to) {
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    if (path == "/other-port") reply = redirect(otherPort);
    else if (path == "/sub") reply = redirect(subdomain);
    else if (path == "/same") reply = redirect("/echo");
    else if (path == "/away-and-back") reply = redirect(target.server.URL("/bounce"));
    else {
      bool has = req.find("\r\nAuthorization: key") != std::string::npos;
      std::string body = has ? "with key" : "without key";
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    ++stage;
    testsupport::sendAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  });
  subdomain = "http://sub.localhost:" + std::to_string(origin.port()) + "/echo";
  const std::string base = "http://localhost:" + std::to_string(origin.port());
  auto get = [&](const std::string& path) {
    return Do(Request{"GET", base + path, {{"Authorization", "key"}, {"Cookie", "c=1"}, {"X-Other", "o"}}, std::nullopt},
              Options{});
  };

  auto same = get("/same");
  ASSERT_TRUE(same) << errors::Text(same.error());
  EXPECT_EQ(same->body, "with key");

  auto sub = get("/sub");
  ASSERT_TRUE(sub) << errors::Text(sub.error());
  EXPECT_EQ(sub->body, "without key");

  ASSERT_TRUE(get("/other-port"));
  auto got = target.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("Authorization"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("Cookie"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("X-Other: o"), std::string::npos) << got[0];

  // Off the origin and back again: the key stays behind.
  target.reply = "HTTP/1.1 302 Found\r\nLocation: " + base + "/echo\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto back = get("/away-and-back");
  ASSERT_TRUE(back) << errors::Text(back.error());
  EXPECT_EQ(back->body, "without key");
}

// A redirect never takes an exchange off HTTPS once it is on it: the next hop would carry the
// request (a 307/308 its body, too) in clear. The plain server is never reached, and the error
// names both addresses. Redirects that stay on HTTPS, and plain HTTP that moves up, still work.
TEST(Transfer, ARedirectNeverLeavesHTTPS) {
  testsupport::SelfSignedCert cert;
  if (!cert.ok) GTEST_SKIP() << "openssl cannot make a certificate here";
  testsupport::ScopedEnv f("SSL_CERT_FILE", cert.cert()), d("SSL_CERT_DIR", std::nullopt);
  RecordingServer plain;
  const std::string plainURL = plain.server.URL("/landing");
  testsupport::BasicHTTPServer<httplib::SSLServer> tls(cert.cert().c_str(), cert.key().c_str());
  auto redirect = [](int status, std::string to) {
    return [status, to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); };
  };
  for (int status : {301, 302, 303, 307, 308}) {
    tls->Get("/down" + std::to_string(status), redirect(status, plainURL));
    tls->Post("/down" + std::to_string(status), redirect(status, plainURL));
  }
  tls->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Other spellings of a way off HTTPS, and of a way that stays on it.
  const std::string plainHostPort = plainURL.substr(std::string("http://").size(), plainURL.find("/landing") - 7);
  struct Spelling {
    std::string path, location;
    bool refused;
  } spellings[] = {
      {"/upper", "HTTP://" + plainHostPort + "/landing", true},
      {"/ftp", "ftp://" + plainHostPort + "/landing", true},
      {"/relative", "ok", false},
      {"/absolute-path", "/ok", false},
      {"/protocol-relative", "", false},  // "//host:port/ok" on this server: set once its port is known
  };
  for (const auto& sp : spellings) {
    tls->Get(sp.path, [&sp](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", sp.location);
    });
  }
  tls.Start();
  const std::string secure = "https://127.0.0.1:" + std::to_string(tls.port());
  spellings[4].location = "//127.0.0.1:" + std::to_string(tls.port()) + "/ok";
  tls->Get("/up", redirect(302, secure + "/ok"));

  for (const auto& sp : spellings) {
    SCOPED_TRACE(sp.location);
    auto resp = Do(Request{"GET", secure + sp.path, {{"Authorization", "key"}}, std::nullopt}, Options{});
    if (!sp.refused) {
      ASSERT_TRUE(resp) << errors::Text(resp.error());
      EXPECT_EQ(resp->body, "ok");
      continue;
    }
    ASSERT_FALSE(resp) << resp->status;
    std::string text = errors::Text(resp.error());
    EXPECT_NE(text.find(secure + sp.path), std::string::npos) << text;
    EXPECT_NE(text.find("it would leave HTTPS"), std::string::npos) << text;
    EXPECT_NE(text.find(plainHostPort + "/landing"), std::string::npos) << text;
  }

  for (int status : {301, 302, 303, 307, 308}) {
    for (const char* method : {"GET", "POST"}) {
      std::string from = secure + "/down" + std::to_string(status);
      SCOPED_TRACE(std::string(method) + " " + from);
      std::optional<std::string> body;
      if (std::string(method) == "POST") body = "{\"secret\":\"s3cr3t\"}";
      auto resp = Do(Request{method, from, {{"Authorization", "key"}}, body}, Options{});
      ASSERT_FALSE(resp) << resp->status;
      std::string text = errors::Text(resp.error());
      EXPECT_NE(text.find(from), std::string::npos) << text;
      EXPECT_NE(text.find(plainURL), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(plain.got().empty()) << plain.got()[0];

  auto up = Do(Request{"GET", secure + "/up", {}, std::nullopt}, Options{});
  ASSERT_TRUE(up) << errors::Text(up.error());
  EXPECT_EQ(up->body, "ok");

  // Plain HTTP that moves to HTTPS stays there.
  plain.reply = "HTTP/1.1 302 Found\r\nLocation: " + secure + "/down307\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto round = Do(Request{"GET", plain.server.URL("/start"), {}, std::nullopt}, Options{});
  ASSERT_FALSE(round);
  EXPECT_EQ(plain.got().size(), 1u);
  plain.reply = "HTTP/1.1 302 Found\r\nLocation: " + secure + "/ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto moved = Do(Request{"GET", plain.server.URL("/start"), {}, std::nullopt}, Options{});
  ASSERT_TRUE(moved) << errors::Text(moved.error());
  EXPECT_EQ(moved->body, "ok");
}

// Every proxy variable libcurl itself would read names a recording proxy, and the target
// (127.0.0.2) is not exempted. The control, a plain libcurl request that leaves the proxy to
// libcurl's own reading of the environment, is diverted; a private exchange without a proxy is
// not, with either letter case of the variables.
TEST(Proxy, PrivateExchangeIgnoresEveryProxyVariable) {
  RecordingServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string proxyURL = proxy.server.URL("");
  testsupport::ScopedEnv env[] = {{"HTTP_PROXY", proxyURL.c_str()}, {"http_proxy", proxyURL.c_str()},
                                  {"HTTPS_PROXY", proxyURL.c_str()}, {"https_proxy", proxyURL.c_str()},
                                  {"ALL_PROXY", proxyURL.c_str()},   {"all_proxy", proxyURL.c_str()},
                                  {"NO_PROXY", nullptr},             {"no_proxy", nullptr}};
  // A server on 127.0.0.2: any loopback address is reachable, but only 127.0.0.1 is what
  // libcurl's own NO_PROXY defaults could exempt.
  std::atomic<int> served{0};
  int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listenFd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.2:" + std::to_string(ntohs(addr.sin_port)) + "/doc";
  std::thread serve([&] {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    testsupport::readRequest(fd);
    ++served;
    testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ::close(fd);
  });

  {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    ASSERT_EQ(proxy.got().size(), 1u);
  }

  auto resp = Do(Request{"GET", url, {}, std::nullopt}, Options{.shared = false, .useProxy = false});
  ::shutdown(listenFd, SHUT_RDWR);
  serve.join();
  ::close(listenFd);
  ASSERT_TRUE(resp) << errors::Text(resp.error());
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(proxy.got().size(), 1u);  // the control's request only
}

}  // namespace
}  // namespace ks::http
