// How every metadata request is sent and judged: statuses, failures to reach the endpoint, time
// limits, and the proxy settings of the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http.h"
#include "vm_test_util.h"

namespace ks::vm::test {
namespace {

using ::testing::StartsWith;

errors::Result<std::string> get(const std::string& url, std::vector<http::Header> headers = {}) {
  auto req = newRequest("GET", url);
  if (!req) return std::unexpected(req.error());
  req->headers = std::move(headers);
  return sendRequest(*req);
}

TEST(MetadataTransport, ProgramUsesDocumentedEndpointsAndAPrivateDirectExchange) {
  endpoints e = documentedEndpoints();
  EXPECT_EQ(e.metadataURL, "http://169.254.169.254");
  EXPECT_EQ(e.gcpURL, "http://metadata.google.internal");
  EXPECT_EQ(currentEndpoints().metadataURL, e.metadataURL);
  EXPECT_EQ(currentEndpoints().gcpURL, e.gcpURL);

  http::Options o = metadataOptions();
  EXPECT_FALSE(o.shared);
  EXPECT_FALSE(o.useProxy);
  EXPECT_EQ(o.connectTimeout, metadataConnectTimeout);
  EXPECT_EQ(o.timeout, metadataTimeout);
  EXPECT_GT(o.connectTimeout.count(), 0);
  EXPECT_LT(o.connectTimeout, o.timeout);
}

TEST(MetadataTransport, OnlyStatus200Succeeds) {
  struct Case {
    Reply reply;
    std::string error;  // empty: success with the reply's body
  };
  const Case cases[] = {
      {{.status = 200, .body = Fixture("gcp-instance-zone")}, ""},
      {{.status = 200, .body = ""}, ""},
      {{.status = 201, .body = Fixture("gcp-instance-zone")},
       "unexpected code received during getting instance metadata - 201"},
      {{.status = 204}, "unexpected code received during getting instance metadata - 204"},
      {{.status = 401, .body = Fixture("aws-imdsv1-401.html")},
       "unexpected code received during getting instance metadata - 401"},
      {{.status = 404, .body = "Not Found"}, "unexpected code received during getting instance metadata - 404"},
      {{.status = 500, .body = "oops"}, "unexpected code received during getting instance metadata - 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    FakeServer server([&](const Seen&) { return c.reply; });
    auto body = get(server.url() + "/x");
    if (c.error.empty()) {
      ASSERT_TRUE(body) << errors::Text(body.error());
      EXPECT_EQ(*body, c.reply.body);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(errors::Text(body.error()), c.error);  // the status only, never the body
    auto rv = errors::As<errors::RVError>(body.error());
    ASSERT_TRUE(rv);
    ASSERT_EQ(rv->Causes().size(), 1u);
    EXPECT_FALSE(rv->Causes()[0].Fields);
    EXPECT_FALSE(rv->RootError());
  }
}

TEST(MetadataTransport, FailuresToGetAReply) {
  // Nothing listens on the port of a closed server.
  int closedPort;
  {
    FakeServer gone(Routes({}));
    closedPort = gone.port();
  }
  FakeServer neverAccepts(Routes({}), "127.0.0.1", /*accept=*/false);
  FakeServer neverAnswers([](const Seen&) { return Reply{.mode = Reply::Mode::Stall}; });
  FakeServer cutShort([](const Seen&) { return Reply{.body = "partial", .mode = Reply::Mode::Truncate}; });

  // Short limits so that the stalled cases end quickly.
  endpoints e = documentedEndpoints();
  e.connectTimeout = std::chrono::milliseconds(200);
  e.timeout = std::chrono::milliseconds(400);
  testing::ScopedEndpoints limits(e);

  struct Case {
    std::string name, url, context;
    http::Failure failure;
  };
  const Case cases[] = {
      {"refused", fmt::format("http://127.0.0.1:{}/x", closedPort), "failed to send request to the server",
       http::Failure::Refused},
      {"accepted by the kernel, never read", neverAccepts.url() + "/x", "failed to send request to the server",
       http::Failure::TimedOut},
      {"read, never answered", neverAnswers.url() + "/x", "failed to send request to the server",
       http::Failure::TimedOut},
      {"body cut short", cutShort.url() + "/x", "failed to read response body", http::Failure::CutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = get(c.url);
    ASSERT_FALSE(body);
    EXPECT_THAT(errors::Text(body.error()), StartsWith(c.context + ": Get \"" + c.url + "\": "));
    EXPECT_EQ(http::FailureOf(body.error()), c.failure);
  }
}

// A reply that arrived is judged by its status first, whatever became of its body; a 200 whose
// body cannot be read whole, or is larger than the limit, fails with "failed to read response body".
TEST(MetadataTransport, StatusDecidesBeforeTheBody) {
  FakeServer cut404([](const Seen&) { return Reply{.status = 404, .body = "Not Found", .mode = Reply::Mode::Truncate}; });
  auto notFound = get(cut404.url() + "/x");
  ASSERT_FALSE(notFound);
  EXPECT_EQ(errors::Text(notFound.error()), "unexpected code received during getting instance metadata - 404");

  const std::string huge(metadataReplyLimit + 1, 'h');
  FakeServer big([&](const Seen&) { return Reply{.body = huge}; });
  auto tooBig = get(big.url() + "/x");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(errors::Text(tooBig.error()), "failed to read response body: Get \"" + big.url() +
                                              "/x\": the reply body is larger than the limit of " +
                                              std::to_string(metadataReplyLimit) + " bytes");
  const std::string fits(metadataReplyLimit, 'f');
  FakeServer atLimit([&](const Seen&) { return Reply{.body = fits}; });
  auto whole = get(atLimit.url() + "/x");
  ASSERT_TRUE(whole) << errors::Text(whole.error());
  EXPECT_EQ(whole->size(), metadataReplyLimit);
}

// A host name (as the GCP endpoint has) is resolved under the connect limit and then requested.
TEST(MetadataTransport, HostNameEndpointIsReached) {
  FakeServer server(Routes(gcpRoutes()));
  endpoints e = documentedEndpoints();
  e.gcpURL = fmt::format("http://localhost:{}", server.port());
  testing::ScopedEndpoints at(e);
  auto info = getGCPMetadata();
  ASSERT_TRUE(info) << errors::Text(info.error());
  EXPECT_EQ(info->Metadata->at("gcp:zone"), "us-central1-a");
}

TEST(MetadataTransport, HeaderValueWithLineBreakIsNotSent) {
  FakeServer server(Routes({}));
  auto body = get(server.url() + "/x", {{"X-aws-ec2-metadata-token", "abc\r\nX-Injected: 1"}});
  ASSERT_FALSE(body);
  EXPECT_EQ(errors::Text(body.error()),
            "failed to send request to the server: Invalid HTTP header value: it holds a line break or NUL "
            "character");
  EXPECT_EQ(errors::Text(body.error()).find("Injected"), std::string::npos);
  EXPECT_TRUE(server.seen().empty());
}

TEST(MetadataTransport, MalformedEndpointFailsWhileBuildingTheRequest) {
  endpoints e = documentedEndpoints();
  e.metadataURL = "http://bad host";
  e.gcpURL = "http://bad host";
  testing::ScopedEndpoints at(e);

  auto aws = getAWSInstanceMetadata();
  ASSERT_FALSE(aws);
  EXPECT_EQ(errors::Text(aws.error()),
            "failed to send AWS request: [failed to prepare IMDSv1 request: parse \"http://bad host" + docPath +
                "\": Bad hostname, failed to prepare IMDSv2 token request: parse \"http://bad host" +
                tokenPath + "\": Bad hostname]");

  auto azure = getAzureInstanceMetadata();
  ASSERT_FALSE(azure);
  EXPECT_EQ(errors::Text(azure.error()),
            "failed to create Azure request: parse \"http://bad host/metadata/instance\": Bad hostname");

  auto gcp = getGCPMetadata();
  ASSERT_FALSE(gcp);
  EXPECT_THAT(errors::Text(gcp.error()), StartsWith("failed to create GCP request: parse "));
  EXPECT_EQ(mergedFields(gcp.error()).at("property"), "project/project-id");
}

// The environment names a proxy for every scheme, and the metadata host is not exempted; a
// recording proxy on loopback must see nothing while the metadata server answers every request.
// (That this environment would divert a plain libcurl request to 127.0.0.2 through the proxy is
// shown in tests/http, Proxy.PrivateExchangeIgnoresEveryProxyVariable.)
TEST(MetadataTransport, ProxyInTheEnvironmentDivertsNoMetadataRequest) {
  FakeServer proxy([](const Seen&) { return Reply{.status = 502, .body = "recorded"}; });
  FakeServer server(Routes(merged({awsV1Routes(), azureRoutes(), gcpRoutes()})), "127.0.0.2");
  ScopedEnv env[] = {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()},   {"HTTPS_PROXY", proxy.url()},
                     {"https_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()},   {"all_proxy", proxy.url()},
                     {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};

  testing::ScopedEndpoints at(At(server));
  EXPECT_TRUE(getAWSInstanceMetadata());
  EXPECT_TRUE(getAzureInstanceMetadata());
  EXPECT_TRUE(getGCPMetadata());

  EXPECT_TRUE(proxy.seen().empty());
  EXPECT_EQ(server.seen().size(), 8u);  // 2 AWS, 1 Azure, 5 GCP
}

}  // namespace
}  // namespace ks::vm::test
