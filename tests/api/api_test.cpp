/*
 * Checks the service API end to end against local servers: the configuration picks its base URL,
 * signs requests with its key, and turns replies into records or errors. newFromEnv builds the
 * object under test with waits that take no time, and Recorder answers with one fixed reply and
 * keeps the raw requests, so a test compares the bytes sent, the value returned and the captured
 * log. Tests that depend on the environment address skip themselves when ApiUrl is compiled in. A
 * LogCapture has to exist before the call whose entries it checks.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "support/env.h"
#include "support/logcapture.h"
#include "support/servers.h"

namespace ks::api {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPServer;
using testsupport::LogCapture;
using testsupport::RawServer;
using testsupport::ScopedEnv;

// New() with the base URL from KS_INTEGRATOR_API_URL; the tests need a build without ApiUrl.
APIConfig newFromEnv(const std::string& apiKey, const std::string& base,
                                      std::vector<client::Duration>* waits = nullptr) {
  // The variable is set only until this function returns, which is enough because New reads it
  // here and the object keeps the address.
  ScopedEnv env("KS_INTEGRATOR_API_URL", base.c_str());
  APIConfig api = New(apiKey);
  // The returned signal fires at once, so retries cost no time. The lambda holds the bare pointer,
  // so the vector must outlive the returned configuration and its copies.
  api.Client().SetAfterGetter([waits](client::Duration d) -> client::Signal {
    if (waits) waits->push_back(d);
    return [] {};
  });
  return api;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in;
// inside a helper it would end the helper and let the test body run on.
#define REQUIRE_NO_BUILT_IN_URL()                                                   \
  if (!config::ApiUrl.empty()) GTEST_SKIP() << "this build has ApiUrl compiled in"

// Starting the search at the line break keeps the name from matching the tail of a longer header
// name. For "\r\nAuthorization: k" the offset is 3 + 13, past CR, LF, name and colon, and one
// space is then skipped. "<missing>" keeps an absent header apart from an empty one.
std::string rawHeader(const std::string& raw, const std::string& name) {
  auto p = raw.find("\r\n" + name + ":");
  if (p == std::string::npos) return "<missing>";
  p += 3 + name.size();
  if (p < raw.size() && raw[p] == ' ') ++p;
  return raw.substr(p, raw.find("\r\n", p) - p);
}

// Answers every request with `body` as JSON and keeps the requests.
struct Recorder : testsupport::RecordingServer {
  // Content-Length is computed from the body, so the client sees a complete reply; "Connection:
  // close" tells it not to reuse the connection.
  explicit Recorder(const std::string& body, int status = 200)
      : RecordingServer("HTTP/1.1 " + std::to_string(status) +
                        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body) {}
};

TEST(API, BaseURLFromTheEnvironment) {
  REQUIRE_NO_BUILT_IN_URL();
  EXPECT_EQ(newFromEnv("k", "api.example.com/prod").Client().GetAPIURL(), "https://api.example.com/prod");
  EXPECT_EQ(newFromEnv("k", "http://127.0.0.1:1/prod").Client().GetAPIURL(), "http://127.0.0.1:1/prod");
  EXPECT_EQ(newFromEnv("k", "").Client().GetAPIURL(), "https://");
  {
    ScopedEnv unset("KS_INTEGRATOR_API_URL", nullptr);
    EXPECT_EQ(New("k").Client().GetAPIURL(), "https://");
  }
  // The choice is made once, in New.
  auto api = newFromEnv("k", "https://first.example");
  // The variable changes after New has run, so reading it again in GetAPIURL would show up here as
  // the second address.
  ScopedEnv later("KS_INTEGRATOR_API_URL", "https://second.example");
  EXPECT_EQ(api.Client().GetAPIURL(), "https://first.example");
}

// The key is appended behind an Authorization header that is already there, not put in its place,
// and it carries no scheme word such as "Bearer".
TEST(API, AddAuthorizationHeaderAppendsTheBareKey) {
  APIConfig api("the key", "https://x");
  std::vector<http::Header> headers{{"Authorization", "earlier"}};
  ASSERT_TRUE(api.AddAuthorizationHeader(headers));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].value, "earlier");
  EXPECT_EQ(headers[1].name, "Authorization");
  EXPECT_EQ(headers[1].value, "the key");

  http::Request req{"GET", "https://x/y", {}, std::nullopt};
  auto signedReq = api.SignRequest(req);
  ASSERT_TRUE(signedReq);
  EXPECT_EQ(signedReq->url, "https://x/y");
  ASSERT_EQ(signedReq->headers.size(), 1u);
  EXPECT_EQ(signedReq->headers[0].value, "the key");
}

TEST(API, GetConfiguration) {
  REQUIRE_NO_BUILT_IN_URL();
  LogCapture logs;
  // The member "other" has no counterpart in the record and must not make decoding fail.
  Recorder srv(R"({"iam_role":"role","proxy_iam_role":"proxy","activation":{"id":"act","code":"SECRETCODE","region":"eu-west-1"},"other":1})");
  auto api = newFromEnv("API-KEY-123", srv.server.URL("/prod"));
  auto hc = api.GetConfiguration();
  ASSERT_TRUE(hc) << errors::Text(hc.error());
  EXPECT_EQ(hc->IamRole, "role");
  EXPECT_EQ(hc->ProxyIamRole, "proxy");
  EXPECT_EQ(hc->Activation, (activation::Activation{"act", "SECRETCODE", "eu-west-1"}));
  auto got = srv.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("GET /prod/machine_config HTTP/1.1\r\n")) << got[0];
  EXPECT_EQ(rawHeader(got[0], "Authorization"), "API-KEY-123");
  EXPECT_EQ(rawHeader(got[0], "Content-Type"), "application/json");
  // 39 characters are the prefix "KS-" plus a UUID of 36.
  EXPECT_EQ(rawHeader(got[0], "X-Kestrune-Request-ID").size(), 39u);
  EXPECT_EQ(logs.Text().find("API-KEY-123"), std::string::npos);
  EXPECT_EQ(logs.Entries("Making API call").size(), 1u);
}

TEST(API, CopiesAndMovesSignWithTheirOwnKey) {
  REQUIRE_NO_BUILT_IN_URL();
  Recorder srv("{}");
  // The optional lets the test destroy the original at a chosen moment, before the copy and the
  // moved object send anything.
  std::optional<APIConfig> original(newFromEnv("KEY-A", srv.server.URL()));
  APIConfig copy = *original;
  APIConfig moved = std::move(*original);
  original.reset();  // the client of a copy must not refer to the destroyed original
  ASSERT_TRUE(copy.GetConfiguration());
  ASSERT_TRUE(moved.GetConfiguration());
  // Starts with another key and address, so the assignment has to replace both: a leftover address
  // would fail the request, a leftover key the comparison below.
  APIConfig assigned("KEY-B", "http://unused");
  assigned = copy;
  ASSERT_TRUE(assigned.GetConfiguration());
  auto got = srv.got();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_EQ(rawHeader(r, "Authorization"), "KEY-A");
}

TEST(API, ConfigurationWithoutActivation) {
  REQUIRE_NO_BUILT_IN_URL();
  Recorder srv(R"({"iam_role":"role"})");
  auto hc = newFromEnv("k", srv.server.URL()).GetConfiguration();
  ASSERT_TRUE(hc);
  // A missing activation is not an error; the member keeps its default value.
  EXPECT_EQ(hc->Activation, activation::Activation{});
}

TEST(API, BaseEndingWithASlashGivesADoubleSlash) {
  REQUIRE_NO_BUILT_IN_URL();
  Recorder srv("{}");
  ASSERT_TRUE(newFromEnv("k", srv.server.URL("/prod/")).GetConfiguration());
  EXPECT_TRUE(srv.got().at(0).starts_with("GET /prod//machine_config HTTP/1.1\r\n")) << srv.got().at(0);
}

TEST(API, EmptyKeyIsSentAsAnEmptyHeader) {
  REQUIRE_NO_BUILT_IN_URL();
  Recorder srv("{}");
  ASSERT_TRUE(newFromEnv("", srv.server.URL()).GetConfiguration());
  // Since rawHeader gives "<missing>" for an absent header, the empty text shows that the header
  // was sent without a value.
  EXPECT_EQ(rawHeader(srv.got().at(0), "Authorization"), "");
}

TEST(API, GetConfigurationErrorsPassUnchanged) {
  REQUIRE_NO_BUILT_IN_URL();
  Recorder srv("missing", 404);
  auto hc = newFromEnv("k", srv.server.URL()).GetConfiguration();
  ASSERT_FALSE(hc);
  // The reply's body "missing" does not appear, because status 404 maps to a shared error with its
  // own text, which callers can recognise by identity through Unwrap.
  EXPECT_EQ(errors::Text(hc.error()), "Failed to load resource: API error: item not found");
  EXPECT_EQ(hc.error()->Unwrap(), client::ErrNotFound);
}

TEST(API, RetriesTwiceAfterHalfASecondAndOneSecond) {
  REQUIRE_NO_BUILT_IN_URL();
  LogCapture logs;
  Recorder srv("busy", 504);
  std::vector<client::Duration> waits;
  auto hc = newFromEnv("k", srv.server.URL(), &waits).GetConfiguration();
  ASSERT_FALSE(hc);
  EXPECT_EQ(srv.got().size(), 3u);
  // Three attempts have two waits between them, the second twice the first, and none after the
  // last attempt.
  EXPECT_EQ(waits, (std::vector<client::Duration>{500ms, 1000ms}));
  EXPECT_EQ(errors::Text(hc.error()), "Failed to load resource: API error: busy");
  EXPECT_EQ(logs.Entries("Retrying API call after delay").size(), 2u);
}

// The values here are repeated in the JSON text that RegisterMachine expects, so change both
// together.
machine::MachineAddRequest sampleRequest() {
  machine::MachineAddRequest r;
  r.MachineID = "mi-1";
  r.Plans = {"p1"};
  r.Provider = "Other";
  r.VMName = "host";
  r.IamRole = "role";
  r.ProxyIamRole = "proxy";
  r.Region = "eu-west-1";
  r.AllowReboot = false;
  return r;
}

TEST(API, RegisterMachine) {
  REQUIRE_NO_BUILT_IN_URL();
  LogCapture logs;
  Recorder srv(R"({"message":"Machine registered","id":7})");
  auto msg = newFromEnv("KEY-9", srv.server.URL("/prod")).RegisterMachine(sampleRequest());
  ASSERT_TRUE(msg) << errors::Text(msg.error());
  EXPECT_EQ(*msg, "Machine registered");
  auto got = srv.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("POST /prod/register_machine HTTP/1.1\r\n")) << got[0];
  EXPECT_EQ(rawHeader(got[0], "Authorization"), "KEY-9");
  std::string body = got[0].substr(got[0].find("\r\n\r\n") + 4);
  // Compared as text, so the order of the members counts too, and a false allow_reboot must still
  // be written out.
  EXPECT_EQ(body,
            R"({"machine_id":"mi-1","plans":["p1"],"provider":"Other","vmname":"host","iam_role":"role",)"
            R"("proxy_iam_role":"proxy","region":"eu-west-1","allow_reboot":false})");
  auto calls = logs.Entries("Making API call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(jsonutil::Marshal(calls[0]["payload"]), body);
  EXPECT_EQ(logs.Text().find("KEY-9"), std::string::npos);
}

TEST(API, RegisterMachineReplyWithoutMessage) {
  REQUIRE_NO_BUILT_IN_URL();
  Recorder srv(R"({"status":"ok"})");
  auto msg = newFromEnv("k", srv.server.URL()).RegisterMachine(sampleRequest());
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "");
  // A message of the wrong type is a decode error, unlike an absent one, which gives an empty
  // text.
  Recorder wrong(R"({"message":42})");
  auto bad = newFromEnv("k", wrong.server.URL()).RegisterMachine(sampleRequest());
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Text(bad.error()),
            "Failed to decode POST response: decode error: json: cannot unmarshal number into field "
            "registerMachineResponse.message of type string");
}

TEST(API, RegisterMachineConflict) {
  REQUIRE_NO_BUILT_IN_URL();
  LogCapture logs;
  Recorder srv("dup", 409);
  auto msg = newFromEnv("k", srv.server.URL()).RegisterMachine(sampleRequest());
  ASSERT_FALSE(msg);
  EXPECT_EQ(errors::Text(msg.error()), "item already exists");
  // The conflict comes back as the shared error itself, without a wrapper, so callers can compare
  // it directly.
  EXPECT_EQ(msg.error(), client::ErrItemAlreadyExists);
  EXPECT_EQ(logs.Entries("Failed to create new resource - item already exists").size(), 1u);
}

TEST(API, KeyWithALineBreakIsRefusedAndNeverShown) {
  REQUIRE_NO_BUILT_IN_URL();
  LogCapture logs;
  Recorder srv("{}");
  // A line break would end the header and start a new line of the request. The last key needs its
  // explicit length of 7, since a C string would stop at the NUL after "SEK".
  for (std::string key : {std::string("SEKRIT\r\nX-Evil: 1"), std::string("SEKRIT\n"), std::string("SEK\0RIT", 7)}) {
    auto hc = newFromEnv(key, srv.server.URL()).GetConfiguration();
    ASSERT_FALSE(hc);
    std::string text = errors::Text(hc.error());
    EXPECT_EQ(text, "Failed to load resource: Invalid HTTP header value: it holds a line break or NUL character");
    errors::LogError(hc.error());
  }
  // No connection was accepted, so the refusal comes before the client connects.
  EXPECT_EQ(srv.server.accepted(), 0);
  EXPECT_EQ(logs.Text().find("SEKRIT"), std::string::npos);
  EXPECT_EQ(logs.Text().find("SEK"), std::string::npos);
}

TEST(API, UnreachableServiceNeverShowsTheKey) {
  REQUIRE_NO_BUILT_IN_URL();
  LogCapture logs;
  int port = testsupport::closedPort();
  auto hc = newFromEnv("HIDDEN-KEY", "http://127.0.0.1:" + std::to_string(port)).GetConfiguration();
  ASSERT_FALSE(hc);
  errors::LogError(hc.error());
  EXPECT_EQ(errors::Text(hc.error()).find("HIDDEN-KEY"), std::string::npos);
  EXPECT_EQ(logs.Text().find("HIDDEN-KEY"), std::string::npos);

  auto empty = newFromEnv("HIDDEN-KEY", "").GetConfiguration();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Text(empty.error()).starts_with("Failed to load resource: Get \"https:///machine_config\": "))
      << errors::Text(empty.error());
}

}  // namespace
}  // namespace ks::api
