// How every metadata request is sent and judged: statuses, failures to reach the endpoint, time
// limits, and the proxy settings of the environment.
#include <curl/curl.h>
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
    int curlCode;
  };
  const Case cases[] = {
      {"refused", fmt::format("http://127.0.0.1:{}/x", closedPort), "failed to send request to the server",
       CURLE_COULDNT_CONNECT},
      {"accepted by the kernel, never read", neverAccepts.url() + "/x", "failed to send request to the server",
       CURLE_OPERATION_TIMEDOUT},
      {"read, never answered", neverAnswers.url() + "/x", "failed to send request to the server",
       CURLE_OPERATION_TIMEDOUT},
      {"body cut short", cutShort.url() + "/x", "failed to read response body", CURLE_PARTIAL_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = get(c.url);
    ASSERT_FALSE(body);
    EXPECT_THAT(errors::Text(body.error()), StartsWith(c.context + ": Get \"" + c.url + "\": "));
    auto te = errors::As<http::TransportError>(body.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->CurlCode(), c.curlCode);
  }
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
            "failed to send request to the server: invalid header field value for "
            "\"X-aws-ec2-metadata-token\"");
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
                "\": invalid character in URL, failed to prepare IMDSv2 token request: parse \"http://bad host" +
                tokenPath + "\": invalid character in URL]");

  auto azure = getAzureInstanceMetadata();
  ASSERT_FALSE(azure);
  EXPECT_EQ(errors::Text(azure.error()),
            "failed to create Azure request: parse \"http://bad host/metadata/instance\": invalid character in URL");

  auto gcp = getGCPMetadata();
  ASSERT_FALSE(gcp);
  EXPECT_THAT(errors::Text(gcp.error()), StartsWith("failed to create GCP request: parse "));
  EXPECT_EQ(mergedFields(gcp.error()).at("property"), "project/project-id");
}

// The environment names a proxy for every scheme, and the metadata host is not exempted; a
// recording proxy on loopback must see nothing while the metadata server answers every request.
//
// The metadata server listens on 127.0.0.2. The control transfer, a plain libcurl request that
// leaves the proxy to libcurl's own reading of the environment, shows that this environment does
// divert a request to that address through the recording proxy; the discovery must not. (The
// transport's own proxy choice never proxies loopback, so what this proves is that the metadata
// exchange overrides whatever proxy libcurl would take from the environment.)
TEST(MetadataTransport, ProxyInTheEnvironmentDivertsNoMetadataRequest) {
  FakeServer proxy([](const Seen&) { return Reply{.status = 502, .body = "recorded"}; });
  FakeServer server(Routes(merged({awsV1Routes(), azureRoutes(), gcpRoutes()})), "127.0.0.2");
  ScopedEnv env[] = {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()},   {"HTTPS_PROXY", proxy.url()},
                     {"https_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()},   {"all_proxy", proxy.url()},
                     {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};

  // Control.
  {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::string url = server.url() + docPath;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].target, url);
  }

  testing::ScopedEndpoints at(At(server));
  EXPECT_TRUE(getAWSInstanceMetadata());
  EXPECT_TRUE(getAzureInstanceMetadata());
  EXPECT_TRUE(getGCPMetadata());

  EXPECT_EQ(proxy.seen().size(), 1u);  // the control's request only
  EXPECT_EQ(server.seen().size(), 8u);  // 2 AWS, 1 Azure, 5 GCP
}

}  // namespace
}  // namespace ks::vm::test
