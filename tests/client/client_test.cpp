/*
 * Drives the HTTP client over real local sockets and checks its helper functions directly.
 * HTTPServer serves well-formed replies, while RawServer hands the test the socket itself, for
 * resets, truncated bodies and exact request bytes. testConfig connects the client to a
 * WaitRecorder and an optional TestSigner, so retry timing is checked without sleeping; both are
 * only referred to and must outlive the configuration. Failures are judged by their text, by their
 * merged fields and by the identity of shared error values, and LogCapture shows what reached the
 * log.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>

#include "support/logcapture.h"
#include "support/servers.h"
#include "support/tls.h"

namespace ks::client {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPServer;
using testsupport::LogCapture;
using testsupport::RawServer;

// The injected wait function: records each wait and fires at once.
struct WaitRecorder {
  std::vector<Duration> waits;
  // The lambda captures this, so the recorder must neither move nor be destroyed while a
  // configuration made from it is in use.
  AfterGetter getter() {
    return [this](Duration d) -> Signal {
      waits.push_back(d);
      return [] {};
    };
  }
};

// An error without an RVError inside gives empty fields, so a later comparison fails as a test
// failure instead of dereferencing null.
errors::Fields mergedFields(const errors::Err& err) {
  auto rv = errors::As<errors::RVError>(err);
  return rv ? rv->GetMergedFields() : errors::Fields{};
}

// A header value of a raw request; "" when missing.
std::string rawHeader(const std::string& raw, const std::string& name) {
  // The match includes the colon and one space, hence the offset of 4 with CR and LF. Missing and
  // empty headers both give "", so a test that must tell them apart searches the raw text itself.
  auto p = raw.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += 4 + name.size();
  return raw.substr(p, raw.find("\r\n", p) - p);
}

// The 4 skips the blank line between head and body; the request must contain it, because npos + 4
// would wrap round to 3 and return part of the head.
std::string rawBody(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// A signer adding a fixed header, or failing.
struct TestSigner : auth::RequestAuthorizer {
  std::string value = "sig-1";
  bool fail = false;
  // Mutable because SignRequest is const; the count shows whether a request is signed once per
  // call or once per attempt.
  mutable int calls = 0;
  errors::Result<http::Request> SignRequest(http::Request req) const override {
    ++calls;
    // Fails before the header is added, though the call has already been counted.
    if (fail) return std::unexpected(errors::New("no credentials"));
    req.headers.push_back({"Authorization", value});
    return req;
  }
};

// The count is of retries, not attempts: the default of 2 allows three attempts, with waits
// starting at 500ms. Most tests pass a full URL to the verb, so their base is just "unused". A
// null signer sends the request unsigned.
APIConfig testConfig(const std::string& base, WaitRecorder& waits, const auth::RequestAuthorizer* signer = nullptr,
                     std::int64_t retries = 2) {
  return NewAPIConfig(base, std::nullopt, std::nullopt, signer, retries, 500ms, waits.getter());
}

// ---- GetAPIURL ----

TEST(Client, GetAPIURL) {
  auto url = [](std::string base, std::optional<std::string> stage, std::optional<std::string> version) {
    return NewAPIConfig(std::move(base), std::move(stage), std::move(version), nullptr, 2, 500ms, After)
        .GetAPIURL();
  };
  EXPECT_EQ(url("api.example.com", std::nullopt, std::nullopt), "https://api.example.com");
  EXPECT_EQ(url("http://api.example.com", std::nullopt, std::nullopt), "http://api.example.com");
  EXPECT_EQ(url("httpbin.example.com", std::nullopt, std::nullopt), "httpbin.example.com");
  EXPECT_EQ(url("my-http-host", std::nullopt, std::nullopt), "my-http-host");
  EXPECT_EQ(url("https://h", "prod", "v1"), "https://h/prod/v1");
  EXPECT_EQ(url("https://h", std::nullopt, "v1"), "https://h/v1");
  EXPECT_EQ(url("https://h/", "prod", std::nullopt), "https://h//prod");
  EXPECT_EQ(url("", std::nullopt, std::nullopt), "https://");
}

// ---- the attempt loop ----

TEST(Client, ThreeGatewayTimeoutsGiveTwoRetriesAndAnAPIError) {
  LogCapture logs;
  std::atomic<int> hits{0};
  HTTPServer srv;
  srv->Get("/slowpoke", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++hits;
    res.status = 504;
    // Numbering the replies shows which one the error quotes: "gateway timeout 3" is the last
    // attempt's.
    res.set_content("gateway timeout " + std::to_string(n), "text/plain");
  });
  srv.Start();
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  Json out;
  auto s = cfg.Get(srv.URL("/slowpoke"), Into(out));
  ASSERT_FALSE(s);
  EXPECT_EQ(hits.load(), 3);
  EXPECT_EQ(waits.waits, (std::vector<Duration>{500ms, 1000ms}));
  EXPECT_EQ(errors::Text(s.error()), "Failed to load resource: API error: gateway timeout 3");
  auto f = mergedFields(s.error());
  EXPECT_EQ(f["code"], 504);
  EXPECT_EQ(f["body"], "gateway timeout 3");
  EXPECT_EQ(f["method"], "GET");
  EXPECT_EQ(f["url"], srv.URL("/slowpoke"));
  // The wrapped error is still reachable by type, so callers can read the status without parsing
  // the text.
  auto inner = errors::As<apiError>(s.error());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Code(), 504);

  auto calls = logs.Entries("Making API call");
  // One entry for the whole call, however many attempts it takes; each repeat logs its own retry
  // entry under the same request id.
  ASSERT_EQ(calls.size(), 1u);
  auto retries = logs.Entries("Retrying API call after delay");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["retry_attempt"], 1);
  EXPECT_EQ(retries[0]["delay_seconds"], 0.5);
  EXPECT_EQ(retries[1]["retry_attempt"], 2);
  EXPECT_EQ(retries[1]["delay_seconds"], 1);
  // 1000ms must be logged as the integer 1 and not as 1.0. Since 1 and 1.0 compare equal, the type
  // needs this separate check.
  EXPECT_TRUE(retries[1]["delay_seconds"].is_number_integer());
  for (const auto& r : retries) {
    EXPECT_EQ(r["level"], "debug");
    EXPECT_EQ(r["request_id"], calls[0]["request_id"]);
    EXPECT_EQ(r["url"], srv.URL("/slowpoke"));
    EXPECT_EQ(r["method"], "GET");
    EXPECT_TRUE(r["payload"].is_null());
    EXPECT_TRUE(r["request_context"].is_null());
  }
  EXPECT_EQ(f["request_id"], calls[0]["request_id"]);
  // The numbers as the log line writes them.
  auto lines = logs.Lines();
  int found = 0;
  for (const auto& l : lines) {
    // The comma after the number is part of the search, so 1.0 or 10 would not count as 1. One
    // line for each of the two delays gives 2.
    if (l.find("\"delay_seconds\":0.5,") != std::string::npos) ++found;
    if (l.find("\"delay_seconds\":1,") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 2);
}

TEST(Client, NoRetriesAllowedMeansOneAttempt) {
  LogCapture logs;
  std::atomic<int> hits{0};
  HTTPServer srv;
  srv->Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 504;
  });
  srv.Start();
  WaitRecorder waits;
  // Zero retries still means one attempt. The status is 504, which would otherwise be sent again,
  // so only the limit can stop it here.
  auto cfg = testConfig("unused", waits, nullptr, 0);
  auto s = cfg.Get(srv.URL("/x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_TRUE(waits.waits.empty());
  EXPECT_TRUE(logs.Entries("Retrying API call after delay").empty());
}

TEST(Client, TwoResetsThenSuccessSendTheCompleteRequestEachTime) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::string> seen;
  // The handler runs outside the test's own flow, so the list is guarded by a mutex. The position
  // in the list decides the answer: connections 1 and 2 are reset after the request was read, the
  // third succeeds.
  RawServer srv([&](int fd) {
    std::string req = testsupport::readRequest(fd);
    size_t n;
    {
      std::lock_guard g(mu);
      seen.push_back(req);
      n = seen.size();
    }
    if (n <= 2) {
      testsupport::resetClose(fd);
      return;
    }
    testsupport::sendAll(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                         "Connection: close\r\n\r\n{\"ok\":true}");
    ::close(fd);
  });
  WaitRecorder waits;
  TestSigner signer;
  auto cfg = testConfig("unused", waits, &signer);
  Json input = {{"name", "a<b>&c"}, {"n", 1}};
  Json out;
  auto s = cfg.Post(srv.URL("/things"), input, Into(out));
  ASSERT_TRUE(s) << errors::Text(s.error());
  EXPECT_EQ(out, Json({{"ok", true}}));
  // Signed once for three attempts: the signed request is kept and sent again, so the header, id
  // and body below must be the same each time.
  EXPECT_EQ(signer.calls, 1);
  EXPECT_EQ(waits.waits, (std::vector<Duration>{500ms, 1000ms}));
  ASSERT_EQ(seen.size(), 3u);
  std::string id = rawHeader(seen[0], "X-Kestrune-Request-ID");
  EXPECT_EQ(id.size(), 39u);
  for (const auto& req : seen) {
    EXPECT_TRUE(req.starts_with("POST /things HTTP/1.1\r\n")) << req;
    EXPECT_EQ(rawHeader(req, "X-Kestrune-Request-ID"), id);
    EXPECT_EQ(rawHeader(req, "Authorization"), "sig-1");
    EXPECT_EQ(rawHeader(req, "Content-Type"), "application/json");
    EXPECT_EQ(rawBody(req), R"({"name":"a\u003cb\u003e\u0026c","n":1})");
    EXPECT_EQ(rawHeader(req, "Content-Length"), std::to_string(rawBody(req).size()));
  }
  auto retries = logs.Entries("Retrying API call after delay");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["request_id"], id);
  // The log holds the input as a JSON value, so it equals the original and not its escaped text.
  EXPECT_EQ(retries[0]["payload"], input);
  EXPECT_EQ(logs.Entries("Making API call").at(0)["request_id"], id);
}

TEST(Client, ResetsOnEveryAttemptGiveTheSendError) {
  RawServer srv([&](int fd) {
    testsupport::readRequest(fd);
    testsupport::resetClose(fd);
  });
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  auto s = cfg.Delete(srv.URL("/gone"));
  ASSERT_FALSE(s);
  // When the retries are used up, the last send error is returned: three connections, two waits.
  EXPECT_EQ(srv.accepted(), 3);
  EXPECT_EQ(waits.waits.size(), 2u);
  std::string text = errors::Text(s.error());
  EXPECT_TRUE(text.starts_with("Failed to delete resource: Delete \"" + srv.URL("/gone") + "\": ")) << text;
  EXPECT_NE(text.find("Connection reset by peer"), std::string::npos) << text;
}

TEST(Client, RefusedConnectionIsNotRetried) {
  LogCapture logs;
  int port = testsupport::closedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  auto s = cfg.Get(url);
  ASSERT_FALSE(s);
  EXPECT_TRUE(waits.waits.empty());
  EXPECT_TRUE(logs.Entries("Retrying API call after delay").empty());
  EXPECT_TRUE(errors::Text(s.error()).starts_with("Failed to load resource: Get \"" + url + "\": "))
      << errors::Text(s.error());
  // Refused is a different kind from Reset, and only the latter earns another attempt.
  EXPECT_EQ(http::FailureOf(s.error()), http::Failure::Refused);
}

TEST(Client, SlowServerRunsIntoTheTimeLimitAndIsNotRetried) {
  std::atomic<bool> release{false};
  RawServer srv([&](int fd) {
    testsupport::readRequest(fd);
    // Holds the connection open without answering until the test lets go; the 10s cap ends the
    // handler even if that does not happen.
    testsupport::waitFor([&] { return release.load(); }, 10s);
    ::close(fd);
  });
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  cfg.SetExchangeTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto s = cfg.Get(srv.URL("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  // Released before the assertions, because ASSERT_FALSE returns early on failure and the handler
  // would then sit out its full wait.
  release = true;
  ASSERT_FALSE(s);
  // Well below the handler's 10s, so passing means that the client's own 300ms limit ended the
  // exchange.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(waits.waits.empty());
  EXPECT_EQ(http::FailureOf(s.error()), http::Failure::TimedOut);
  EXPECT_TRUE(errors::Text(s.error()).starts_with("Failed to load resource: Get \"")) << errors::Text(s.error());
}

// ---- statuses ----

// A reply head announcing `length` body bytes, then the first bytes of the body.
std::string announce(int status, size_t length, const std::string& sent) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n" + sent;
}

// Every reply that arrived is judged by its status first; a body that could not be read whole is
// the text of an error status, or a read error of a success, and never a reason to send again
// (except with a 504).
TEST(Client, RepliesThatArrive) {
  struct Raw {
    std::string bytes;
    bool reset = false;  // reset after the bytes instead of closing
  };
  struct Case {
    std::string name;
    std::string method;  // GET or POST
    std::vector<Raw> replies;  // one per connection, the last one repeated
    std::string text;          // of the verb's error ("" for success); "~" ends a prefix
    size_t attempts;
    std::optional<std::string> bodyField = std::nullopt;
    errors::Err unwrap = nullptr;
  };
  // 2 MiB, twice the client's limit of 1048576 bytes, so the announced length and the real body
  // both exceed it.
  const std::string big(2 * 1024 * 1024, 'x');
  const std::string longError(3000, 'e');
  // An error quotes at most 1024 bytes of the body and then says that it was cut, so 3000 letters
  // shrink to the first 1024 plus the note.
  const std::string quoted = std::string(1024, 'e') + "… (cut after 1024 bytes)";
  const Case cases[] = {
      {"404", "GET", {{announce(404, 26, "{\"message\":\"no such item\"}")}},
       "Failed to load resource: API error: item not found", 1, "{\"message\":\"no such item\"}", ErrNotFound},
      {"500", "GET", {{announce(500, 4, "oops")}}, "Failed to load resource: API error: oops", 1, "oops"},
      {"500 cut short", "GET", {{announce(500, 30, "oops")}}, "Failed to load resource: API error: oops", 1, "oops"},
      {"500 reset in the body", "GET", {{announce(500, 30, "oops"), true}}, "Failed to load resource: API error: oops",
       1, "oops"},
      {"500 with a long body", "GET", {{announce(500, longError.size(), longError)}},
       "Failed to load resource: API error: " + quoted, 1, quoted},
      {"409 cut short on POST", "POST", {{announce(409, 30, "exi")}}, "item already exists", 1},
      {"200 cut short on POST", "POST", {{announce(200, 30, "{\"message\"")}},
       "Failed to decode POST response: read error: Post \"URL\": transfer closed with ~", 1},
      {"200 reset in the body on POST", "POST", {{announce(200, 30, "{\"message\""), true}},
       "Failed to decode POST response: read error: Post \"URL\": Recv failure: Connection reset by peer", 1},
      {"200 over the size limit", "GET", {{announce(200, big.size(), big)}},
       "Failed to decode GET response: read error: Get \"URL\": the reply body is larger than the limit of 1048576 "
       "bytes",
       1},
      {"504 cut short, then 200", "GET", {{announce(504, 30, "gate")}, {announce(200, 2, "{}")}}, "", 2},
      {"504 cut short three times", "GET", {{announce(504, 30, "gate")}}, "Failed to load resource: API error: gate", 3,
       "gate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter lives in the lambda and advances with each connection. With two replies the
    // indexes run 0, 1, 1; with a single reply the index stays 0, so all attempts see the same
    // answer.
    RawServer srv([&, n = size_t{0}](int fd) mutable {
      testsupport::readRequest(fd);
      const Raw& r = c.replies[std::min(n++, c.replies.size() - 1)];
      testsupport::sendAll(fd, r.bytes);
      if (r.reset) {
        testsupport::resetClose(fd);
        return;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
    WaitRecorder waits;
    auto cfg = testConfig("unused", waits);
    const std::string url = srv.URL("/item");
    Json out;
    auto s = c.method == "GET" ? cfg.Get(url, Into(out)) : cfg.Post(url, Json{{"a", 1}}, Into(out));
    EXPECT_EQ(static_cast<size_t>(srv.accepted()), c.attempts);
    if (c.text.empty()) {
      EXPECT_TRUE(s) << errors::Text(s.error());
      continue;
    }
    ASSERT_FALSE(s);
    // The port is known only once the server runs, so the table writes URL and the real address is
    // filled in here.
    std::string want = std::regex_replace(c.text, std::regex("URL"), url);
    std::string got = errors::Text(s.error());
    // After "~" come the transport's own words, such as how many bytes were outstanding, which the
    // test does not fix.
    if (want.ends_with("~")) EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
    else EXPECT_EQ(got, want);
    // Rows without a body value leave this field unchecked.
    if (c.bodyField) {
      EXPECT_EQ(mergedFields(s.error())["body"], *c.bodyField);
    }
    if (c.unwrap) {
      EXPECT_EQ(s.error()->Unwrap(), c.unwrap);
    }
  }
}

TEST(Client, ConflictOnPost) {
  LogCapture logs;
  HTTPServer srv;
  srv->Post("/things", [](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_content("exists", "text/plain");
  });
  srv->Put("/things", [](const httplib::Request&, httplib::Response& res) { res.status = 409; });
  srv.Start();
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  auto s = cfg.Post(srv.URL("/things"), Json{{"a", 1}});
  ASSERT_FALSE(s);
  // On POST a conflict returns the shared error bare and logs it; PUT below wraps the same value
  // in the verb's message, so there it is found through Unwrap.
  EXPECT_EQ(s.error(), ErrItemAlreadyExists);
  EXPECT_EQ(errors::Text(s.error()), "item already exists");
  auto entries = logs.Entries("Failed to create new resource - item already exists");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "error");
  EXPECT_EQ(entries[0]["url"], srv.URL("/things"));

  // Other verbs have no such special case.
  auto p = cfg.Put(srv.URL("/things"), Json{{"a", 1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(errors::Text(p.error()), "Failed to update resource: API error: item already exists");
  EXPECT_EQ(p.error()->Unwrap(), ErrItemAlreadyExists);
}

TEST(Client, ServerErrorWithBody) {
  HTTPServer srv;
  srv->Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  srv->Patch("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  srv.Start();
  LogCapture logs;
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  auto s = cfg.Get(srv.URL("/boom"));
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::Text(s.error()), "Failed to load resource: API error: oops");
  auto f = mergedFields(s.error());
  EXPECT_EQ(f["code"], 500);
  EXPECT_EQ(f["body"], "oops");
  EXPECT_EQ(f["method"], "GET");
  EXPECT_EQ(f["url"], srv.URL("/boom"));
  // The id in the error matches the logged one, so a failure can be tied to its call entry.
  EXPECT_EQ(f["request_id"], logs.Entries("Making API call").at(0)["request_id"]);
  auto inner = errors::As<apiError>(s.error());
  ASSERT_TRUE(inner);
  // Equality compares the contents, code and text, not the object's address.
  EXPECT_EQ(*inner, apiError(500, "oops"));
  EXPECT_TRUE(waits.waits.empty());

  auto p = cfg.Patch(srv.URL("/boom"), Json{{"x", 1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(errors::Text(p.error()), "Failed to partially update resource: API error: oops");
}

TEST(Client, NoContentIntoARecordAndIntoBytes) {
  HTTPServer srv;
  srv->Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.Start();
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  SmartInt record;
  auto s = cfg.Get(srv.URL("/empty"), Into(record));
  // Status 204 carries no body, and an empty text is not JSON, so a typed output fails although
  // the status is a success.
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::Text(s.error()), "Failed to decode GET response: decode error: unexpected end of JSON input");
  auto f = mergedFields(s.error());
  EXPECT_EQ(f["body"], "");
  EXPECT_EQ(f["url"], srv.URL("/empty"));

  // Starts non-empty, so the check shows that the output was overwritten with the empty body and
  // not merely left alone.
  std::string bytes = "old";
  auto b = cfg.Get(srv.URL("/empty"), Bytes(bytes));
  ASSERT_TRUE(b) << errors::Text(b.error());
  EXPECT_EQ(bytes, "");

  // No output at all: nothing decoded, no error.
  EXPECT_TRUE(cfg.Get(srv.URL("/empty")));
}

// A reply cut off inside a text: the decode error's text names the fault but repeats none of the
// reply (it may hold the activation code); the reply stays in the "body" field.
TEST(Client, DecodeErrorTextHoldsNoPartOfTheReply) {
  Json out;
  auto s = decodeResponse(R"({"activation":{"code":"SECRETCODE123)", Into(out));
  ASSERT_FALSE(s);
  std::string text = errors::Text(s.error());
  EXPECT_TRUE(text.starts_with("decode error: invalid JSON: ")) << text;
  EXPECT_EQ(text.find("SECRETCODE123"), std::string::npos) << text;
  // A raw control byte inside a JSON string is a second way to be invalid; here too the error must
  // not quote the text around it.
  auto bad = decodeResponse("{\"code\":\"SECRET\x01\"}", Into(out));
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Text(bad.error()).find("SECRET"), std::string::npos) << errors::Text(bad.error());
}

TEST(Client, UndecodableReply) {
  HTTPServer srv;
  srv->Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not json</html>", "text/html");
  });
  srv->Post("/wrongtype", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1,2]", "application/json");
  });
  srv->Put("/raw", [](const httplib::Request&, httplib::Response& res) {
    // The length of 6 is explicit because the first byte is NUL, which would end a C string at
    // once.
    res.set_content(std::string("\x00\xff raw", 6), "application/octet-stream");
  });
  srv.Start();
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  SmartInt record;
  auto s = cfg.Get(srv.URL("/html"), Into(record));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Text(s.error()).starts_with("Failed to decode GET response: decode error: invalid JSON: "))
      << errors::Text(s.error());
  EXPECT_EQ(mergedFields(s.error())["body"], "<html>not json</html>");

  // Valid JSON of the wrong shape reaches SmartInt as its raw text, so its error quotes "[1,2]" as
  // the integer that could not be read.
  auto p = cfg.Post(srv.URL("/wrongtype"), std::nullopt, Into(record));
  ASSERT_FALSE(p);
  EXPECT_EQ(errors::Text(p.error()),
            "Failed to decode POST response: decode error: Failed to parse SmartInt: parsing integer "
            "\"[1,2]\": invalid syntax");

  std::string bytes;
  // Raw bytes skip JSON decoding, so NUL and 0xff survive; the same reply read into a SmartInt
  // fails.
  ASSERT_TRUE(cfg.Put(srv.URL("/raw"), Json::object(), Bytes(bytes)));
  EXPECT_EQ(bytes, std::string("\x00\xff raw", 6));
  SmartInt r2;
  auto q = cfg.Put(srv.URL("/raw"), Json::object(), Into(r2));
  ASSERT_FALSE(q);
  EXPECT_TRUE(errors::Text(q.error()).starts_with("Failed to decode Put response: decode error: "));
}

// ---- requests that never go out ----

TEST(Client, MalformedURL) {
  LogCapture logs;
  WaitRecorder waits;
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed. GetAPIURL still
  // passes it on, since it contains "http".
  auto cfg = testConfig("http://[::1", waits);
  for (bool withBody : {false, true}) {
    auto s = withBody ? cfg.Post(cfg.GetAPIURL() + "/x", Json{{"a", 1}}) : cfg.Get(cfg.GetAPIURL() + "/x");
    ASSERT_FALSE(s);
    std::string text = errors::Text(s.error());
    std::string verb = withBody ? "Failed to create new resource" : "Failed to load resource";
    EXPECT_TRUE(text.starts_with(verb + ": Failed to create HTTP request object: parse \"http://[::1/x\": ")) << text;
    auto f = mergedFields(s.error());
    EXPECT_EQ(f["url"], "http://[::1/x");
    EXPECT_EQ(f["method"], withBody ? "POST" : "GET");
  }
  // The call entry is written only after the request object exists, so a URL that fails to parse
  // leaves none.
  EXPECT_TRUE(logs.Entries("Making API call").empty());
}

TEST(Client, EmptyBaseFailsInTheTransport) {
  WaitRecorder waits;
  auto cfg = testConfig("", waits);
  auto s = cfg.Get(cfg.GetAPIURL() + "/machine_config");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Text(s.error()).starts_with("Failed to load resource: Get \"https:///machine_config\": "))
      << errors::Text(s.error());
}

TEST(Client, UnencodableInput) {
  RawServer srv([](int fd) { ::close(fd); });
  WaitRecorder waits;
  auto cfg = testConfig("unused", waits);
  // NaN has no JSON form, so encoding fails before a connection is opened, as the accepted count
  // of 0 confirms.
  auto s = cfg.Post(srv.URL("/x"), Json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::Text(s.error()),
            "Failed to create new resource: Failed to marshal HTTP request input into JSON: json: unsupported value: NaN");
  EXPECT_EQ(mergedFields(s.error())["method"], "POST");
  EXPECT_EQ(srv.accepted(), 0);
}

TEST(Client, SigningFailure) {
  RawServer srv([](int fd) { ::close(fd); });
  WaitRecorder waits;
  TestSigner signer;
  signer.fail = true;
  auto cfg = testConfig("unused", waits, &signer);
  auto s = cfg.Get(srv.URL("/x"));
  ASSERT_FALSE(s);
  // The signer's own text closes the message, and the request is dropped without connecting.
  EXPECT_EQ(errors::Text(s.error()), "Failed to load resource: Failed to sign API request: no credentials");
  EXPECT_EQ(mergedFields(s.error())["url"], srv.URL("/x"));
  EXPECT_EQ(srv.accepted(), 0);
}

TEST(Client, HeaderValueWithALineBreakIsRefusedWithoutShowingIt) {
  LogCapture logs;
  RawServer srv([](int fd) { ::close(fd); });
  WaitRecorder waits;
  TestSigner signer;
  signer.value = "SECRET-KEY\r\nX-Injected: 1";
  auto cfg = testConfig("unused", waits, &signer);
  auto s = cfg.Get(srv.URL("/x"));
  ASSERT_FALSE(s);
  std::string text = errors::Text(s.error());
  EXPECT_EQ(text, "Failed to load resource: Invalid HTTP header value: it holds a line break or NUL character");
  // The error names the header at fault, while its value, which holds the key, appears in neither
  // text, context nor log.
  EXPECT_EQ(mergedFields(s.error())["header"], "Authorization");
  EXPECT_EQ(srv.accepted(), 0);
  auto rv = errors::As<errors::RVError>(s.error());
  ASSERT_TRUE(rv);
  EXPECT_EQ(jsonutil::Marshal(Json(rv->GetContext())).find("SECRET"), std::string::npos);
  EXPECT_EQ(logs.Text().find("SECRET"), std::string::npos);
}

// ---- what goes on the wire and into the log ----

TEST(Client, HeadersAndTheCallEntry) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::string> seen;
  RawServer srv([&](int fd) {
    std::string req = testsupport::readRequest(fd);
    {
      std::lock_guard g(mu);
      seen.push_back(req);
    }
    testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    ::close(fd);
  });
  WaitRecorder waits;
  TestSigner signer;
  signer.value = "THE-KEY";
  auto cfg = testConfig("unused", waits, &signer);
  ASSERT_TRUE(cfg.Get(srv.URL("/a")));
  // Takes effect from the next call on: the first request has no context header and logs null, the
  // second carries "ctx-1" in both places.
  cfg.SetContext("ctx-1");
  ASSERT_TRUE(cfg.Post(srv.URL("/b"), Json{{"k", "v"}}));
  ASSERT_EQ(seen.size(), 2u);

  const std::string& get = seen[0];
  EXPECT_TRUE(get.starts_with("GET /a HTTP/1.1\r\n"));
  EXPECT_EQ(rawHeader(get, "Content-Type"), "application/json");
  EXPECT_EQ(rawHeader(get, "Authorization"), "THE-KEY");
  // A GET without input has no body and announces no length.
  EXPECT_EQ(rawHeader(get, "Content-Length"), "");
  EXPECT_EQ(rawBody(get), "");
  // Searched in the raw text because rawHeader gives "" for an empty header as well as for a
  // missing one.
  EXPECT_EQ(get.find("X-Kestrune-Request-Context"), std::string::npos);
  std::string id = rawHeader(get, "X-Kestrune-Request-ID");
  // The form of a random UUID: the third group starts with version digit 4, the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("KS-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(rawHeader(seen[1], "X-Kestrune-Request-Context"), "ctx-1");
  EXPECT_NE(rawHeader(seen[1], "X-Kestrune-Request-ID"), id);

  auto calls = logs.Entries("Making API call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["level"], "debug");
  EXPECT_EQ(calls[0]["request_id"], id);
  EXPECT_TRUE(calls[0]["request_context"].is_null());
  EXPECT_TRUE(calls[0]["payload"].is_null());
  EXPECT_EQ(calls[0]["url"], srv.URL("/a"));
  EXPECT_EQ(calls[0]["method"], "GET");
  EXPECT_EQ(calls[1]["request_context"], "ctx-1");
  EXPECT_EQ(calls[1]["payload"], Json({{"k", "v"}}));
  EXPECT_EQ(calls[1]["method"], "POST");
  std::set<std::string> keys;
  for (auto it = calls[0].begin(); it != calls[0].end(); ++it) keys.insert(it.key());
  // The exact set of keys, so a new field in the call entry, for example one holding the headers,
  // fails here.
  EXPECT_EQ(keys, (std::set<std::string>{"level", "method", "msg", "payload", "request_context", "request_id", "time",
                                         "url"}));
  EXPECT_EQ(logs.Text().find("THE-KEY"), std::string::npos);
}

TEST(Client, RequestIDs) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = newRequestID();
    ASSERT_EQ(id.size(), 39u);
    ASSERT_TRUE(id.starts_with("KS-"));
    // The prefix takes 3 characters, so the UUID's version digit at offset 14 sits at 17 and its
    // variant digit at offset 19 sits at 22.
    EXPECT_EQ(id[17], '4');
    EXPECT_NE(std::string("89ab").find(id[22]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

// A TLS server whose certificate no trusted root signed: a failure, not retried, no crash.
TEST(Client, TLSFailure) {
  testsupport::SelfSignedCert cert;
  ASSERT_TRUE(cert.dirMade);
  // Without a certificate there is nothing to test, so the test is skipped and not failed.
  if (!cert.ok) GTEST_SKIP() << "openssl cannot make a certificate here";
  LogCapture logs;
  {
    testsupport::BasicHTTPServer<httplib::SSLServer> srv(cert.cert().c_str(), cert.key().c_str());
    std::atomic<int> hits{0};
    srv->Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("{}", "application/json");
    });
    srv.Start();
    WaitRecorder waits;
    TestSigner signer;
    signer.value = "TLS-SECRET";
    auto cfg = testConfig("unused", waits, &signer);
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
    auto s = cfg.Get(url);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Text(s.error()).starts_with("Failed to load resource: Get \"" + url + "\": "))
        << errors::Text(s.error());
    EXPECT_TRUE(waits.waits.empty());
    // The handshake fails before HTTP begins, so the handler does not run and the signed header is
    // not delivered.
    EXPECT_EQ(hits.load(), 0);
    EXPECT_EQ(errors::Text(s.error()).find("TLS-SECRET"), std::string::npos);
    errors::LogError(s.error());
    EXPECT_EQ(logs.Text().find("TLS-SECRET"), std::string::npos);
  }
}

// ---- shouldRetryRequest and decodeResponse ----

// The retry rule over every outcome of one attempt: a send error of each kind, and replies
// whose body arrived whole or not.
TEST(Client, RetryRule) {
  auto sendErr = [](http::Failure kind, int osErrno, std::string text) -> errors::Result<http::Response> {
    return std::unexpected(std::make_shared<http::TransportError>(kind, osErrno, std::move(text)));
  };
  // A null pointer means that the body arrived whole; otherwise the reply has both a status and a
  // body error, which is how a truncated reply looks to the retry rule.
  auto reply = [](long status, http::Failure* bodyFailure = nullptr) -> errors::Result<http::Response> {
    http::Response r;
    r.status = status;
    if (bodyFailure != nullptr) r.bodyError = std::make_shared<http::TransportError>(*bodyFailure, 0, "cut");
    return r;
  };
  http::Failure cut = http::Failure::CutShort, reset = http::Failure::Reset, big = http::Failure::BodyTooLarge;
  struct Case {
    std::string name;
    errors::Result<http::Response> attempt;
    bool retry;
  };
  // A send error is retried when its kind is Reset, also inside a wrapper, or when its text speaks
  // of a connection reset by peer in whatever letter case. A reply is retried for status 504
  // alone, whatever became of its body; 502 and 503 are final.
  const Case cases[] = {
      {"reset before a reply", sendErr(http::Failure::Reset, ECONNRESET, "Get \"u\": Recv failure"), true},
      {"reset wrapped", std::unexpected(errors::WithContext(sendErr(reset, ECONNRESET, "x").error(), "outer")), true},
      {"refused", sendErr(http::Failure::Refused, ECONNREFUSED, "Get \"u\": Connection refused"), false},
      {"timed out", sendErr(http::Failure::TimedOut, 0, "Get \"u\": Timeout was reached"), false},
      {"TLS", sendErr(http::Failure::TLS, 0, "Get \"u\": SSL certificate problem"), false},
      {"too many redirects", sendErr(http::Failure::TooManyRedirects, 0, "Get \"u\": stopped"), false},
      {"other", sendErr(http::Failure::Other, 0, "Get \"u\": Could not resolve host"), false},
      {"reset in another error's words", std::unexpected(errors::Plain("read tcp: Connection Reset By Peer")), true},
      {"other kind, reset in its text", sendErr(http::Failure::Other, 0, "Recv failure: Connection reset by peer"),
       true},
      {"refused in words", std::unexpected(errors::Plain("connection refused")), false},
      {"200", reply(200), false},
      {"200 cut short", reply(200, &cut), false},
      {"200 reset in the body", reply(200, &reset), false},
      {"404", reply(404), false},
      {"500 cut short", reply(500, &cut), false},
      {"502", reply(502), false},
      {"503", reply(503), false},
      {"504", reply(504), true},
      {"504 cut short", reply(504, &cut), true},
      {"504 reset in the body", reply(504, &reset), true},
      {"504 over the size limit", reply(504, &big), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldRetryAttempt(c.attempt), c.retry);
  }
  // No error means nothing to retry.
  EXPECT_FALSE(shouldRetryRequest(nullptr));
}

TEST(Client, DecodeResponse) {
  std::string bytes;
  ASSERT_TRUE(decodeResponse("abc", Bytes(bytes)));
  EXPECT_EQ(bytes, "abc");
  Json j;
  // White space around the JSON value is allowed.
  ASSERT_TRUE(decodeResponse(" {\"a\":[1]} ", Into(j)));
  EXPECT_EQ(j, Json({{"a", {1}}}));
  auto bad = decodeResponse("{", Into(j));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Text(bad.error()).starts_with("decode error: invalid JSON: ")) << errors::Text(bad.error());
  EXPECT_EQ(mergedFields(bad.error())["body"], "{");
  // With no output given, the text is not parsed, so even something that is not JSON succeeds.
  EXPECT_TRUE(decodeResponse("anything", Output{}));
}

// ---- SmartInt ----

TEST(SmartInt, ReadsNumbersAndQuotedNumbers) {
  SmartInt a, b, c;
  ASSERT_TRUE(a.UnmarshalJSON("42"));
  ASSERT_TRUE(b.UnmarshalJSON("\"42\""));
  EXPECT_EQ(a.GetIntValue(), 42);
  EXPECT_EQ(b.GetIntValue(), 42);
  // The lowest 64-bit value, whose magnitude does not fit a positive int64, so the sign cannot be
  // applied after parsing the digits.
  ASSERT_TRUE(c.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(c.Value, std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(c.UnmarshalJSON("\"+7\""));
  EXPECT_EQ(c.Value, 7);
  EXPECT_EQ(SmartInt{-12}.MarshalJSON(), "-12");
  EXPECT_EQ(jsonutil::Marshal(ToJSON(SmartInt{5})), "5");

  SmartInt viaJSON;
  // A JSON string and, below, a JSON number: the two forms that UnmarshalJSON accepts, here
  // reached through an already parsed value.
  ASSERT_TRUE(FromJSON(Json("17"), viaJSON));
  EXPECT_EQ(viaJSON.Value, 17);
  ASSERT_TRUE(FromJSON(Json(18), viaJSON));
  EXPECT_EQ(viaJSON.Value, 18);
}

TEST(SmartInt, RefusesWhatIsNotAnInteger) {
  // Includes a lone quote, which is not a quoted text, doubled signs, and 9223372036854775808, one
  // more than the largest int64.
  for (std::string raw : {"4x", "\"4x\"", "null", "\"\"", "", "1.5", "\"", "9223372036854775808", "--1", "+-1"}) {
    // Starts at 3 so that the last check can show that a failed parse leaves the old value in
    // place.
    SmartInt v{3};
    auto s = v.UnmarshalJSON(raw);
    ASSERT_FALSE(s) << raw;
    EXPECT_TRUE(errors::Text(s.error()).starts_with("Failed to parse SmartInt: parsing integer "))
        << errors::Text(s.error());
    EXPECT_EQ(mergedFields(s.error())["raw_value"], raw);
    EXPECT_EQ(v.Value, 3);
  }
  SmartInt v;
  auto s = v.UnmarshalJSON("4x");
  // The message quotes the digits without their JSON quotes, while the raw_value field checked
  // above keeps the input as it came.
  EXPECT_EQ(errors::Text(s.error()), "Failed to parse SmartInt: parsing integer \"4x\": invalid syntax");
  s = v.UnmarshalJSON("\"99999999999999999999\"");
  EXPECT_EQ(errors::Text(s.error()),
            "Failed to parse SmartInt: parsing integer \"99999999999999999999\": value out of range");
}

TEST(SmartInt, AttributeValues) {
  SmartInt v;
  // N wins when both members are set, giving 12 and not 13; S is read only when N is absent.
  ASSERT_TRUE(v.UnmarshalDynamoDBAttributeValue({.N = "12", .S = "13"}));
  EXPECT_EQ(v.Value, 12);
  ASSERT_TRUE(v.UnmarshalDynamoDBAttributeValue({.N = std::nullopt, .S = "13"}));
  EXPECT_EQ(v.Value, 13);
  auto bad = v.UnmarshalDynamoDBAttributeValue({.N = "x", .S = std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Text(bad.error()), "Invalid numeric value: parsing integer \"x\": invalid syntax");
  // The error's field lists only the members that are set, so a value with neither gives an empty
  // object.
  EXPECT_EQ(mergedFields(bad.error())["attribute_value"], Json({{"N", "x"}}));
  auto none = v.UnmarshalDynamoDBAttributeValue({});
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::Text(none.error()), "Invalid attribute value, must be S or N");
  EXPECT_EQ(mergedFields(none.error())["attribute_value"], Json::object());
}

TEST(Client, ErrorValues) {
  EXPECT_EQ(ErrNotFound->Code(), 404);
  EXPECT_EQ(ErrNotFound->Text(), "item not found");
  EXPECT_EQ(ErrItemAlreadyExists->Code(), 409);
  EXPECT_EQ(ErrItemAlreadyExists->Text(), "item already exists");
  // Only these two statuses have a shared error; the entries are the same objects as the named
  // values, which makes comparison by identity work.
  EXPECT_EQ(errMap.size(), 2u);
  EXPECT_EQ(errMap.at(404), ErrNotFound);
  EXPECT_EQ(errMap.at(409), ErrItemAlreadyExists);
  EXPECT_EQ(apiError(1, "a"), apiError(1, "a"));
  EXPECT_FALSE(apiError(1, "a") == apiError(2, "a"));
}

TEST(Client, StandardTimerWaits) {
  auto start = std::chrono::steady_clock::now();
  // After returns the signal, and calling it blocks until the time is up. Only the lower bound is
  // checked, since a busy machine may wake the thread later.
  After(20ms)();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace ks::client
