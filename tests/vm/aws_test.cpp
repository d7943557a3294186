/*
 * Runs the AWS instance lookup against a local fake metadata server and checks both the returned
 * data and the exact requests made. The lookup tries IMDSv1 first, reading the document and then
 * the host name; if either request fails, it starts over with IMDSv2, which fetches a token before
 * repeating both reads. Each test chooses which of these steps the fake answers, so the expected
 * request list or error text shows how far each chain got. The last test varies the document's
 * content instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm_test_util.h"

namespace ks::vm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using Map = std::map<std::string, std::string>;

// When both tokenless requests succeed, the lookup ends there: two GETs, no PUT for a token, and
// no token header on either request.
TEST(AWSLookup, IMDSv1AnswersDocumentAndHostName) {
  struct Case {
    std::string document, hostname;
    std::string instanceID, region;
  };
  // The document fixtures differ in instance ID and region but must share account 123456789012,
  // because the expected metadata below has that account written in.
  const Case cases[] = {
      {Fixture("aws-identity-document.json"), Fixture("aws-hostname"), "i-0123456789abcdef0", "us-east-1"},
      {Fixture("aws-identity-document-rhel-billing.json"), Fixture("aws-hostname-regional"), "i-0fedcba9876543210",
       "eu-west-1"},
      // A host name with a trailing newline and blanks is kept exactly as served.
      {Fixture("aws-identity-document.json"), Fixture("aws-hostname-resource-name") + "\n  ", "i-0123456789abcdef0",
       "us-east-1"},
  };
  for (const auto& c : cases) {
    FakeServer server(Routes({{"GET " + docPath, {.body = c.document}}, {"GET " + hostPath, {.body = c.hostname}}}));
    // The lookup takes no arguments, so the redirect to the fake goes through this object. Being
    // declared after the server, it is destroyed before it.
    testing::ScopedEndpoints at(At(server));

    auto info = getAWSInstanceMetadata();
    ASSERT_TRUE(info) << errors::Text(info.error());
    EXPECT_EQ(info->InstanceID, c.instanceID);
    EXPECT_EQ(info->Name, c.hostname);
    EXPECT_EQ(info->Provider, "AWS");
    EXPECT_EQ(info->Metadata, (Map{{"aws:instance_id", c.instanceID},
                                   {"aws:region", c.region},
                                   {"aws:account_id", "123456789012"},
                                   {"aws:name", c.hostname}}));
    EXPECT_FALSE(info->AzureInfo);

    EXPECT_THAT(server.lines(), ElementsAre("GET " + docPath, "GET " + hostPath));
    for (const auto& s : server.seen()) {
      EXPECT_FALSE(s.header("X-aws-ec2-metadata-token"));
      EXPECT_FALSE(s.header("X-aws-ec2-metadata-token-ttl-seconds"));
    }
  }
}

// Two lookups in a row must each begin again with the tokenless attempt and request their own
// token; neither the earlier refusal nor the earlier token carries over.
TEST(AWSLookup, IMDSv1RefusedUsesIMDSv2WithAFreshTokenPerCall) {
  FakeServer server(imdsV2Only(awsV1Routes()));
  testing::ScopedEndpoints at(At(server));

  for (int call = 0; call < 2; ++call) {
    auto info = getAWSInstanceMetadata();
    ASSERT_TRUE(info) << errors::Text(info.error());
    EXPECT_EQ(info->InstanceID, "i-0123456789abcdef0");
    EXPECT_EQ(info->Name, "ip-172-31-16-25.ec2.internal");
  }

  auto seen = server.seen();
  std::vector<std::string> lines;
  for (const auto& s : seen) lines.push_back(s.line());
  // One lookup makes four requests: the refused document read, the token PUT, then document and
  // host name with the token. The second lookup therefore starts at index 4 of the recorded
  // requests.
  const std::vector<std::string> oneCall = {"GET " + docPath, "PUT " + tokenPath, "GET " + docPath, "GET " + hostPath};
  std::vector<std::string> twoCalls = oneCall;
  twoCalls.insert(twoCalls.end(), oneCall.begin(), oneCall.end());
  // Has to stop the test on a mismatch, since the loop below indexes seen up to 7 and relies on
  // this order.
  ASSERT_EQ(lines, twoCalls);

  std::vector<std::string> tokens;
  for (size_t base : {size_t{0}, size_t{4}}) {
    const Seen& put = seen[base + 1];
    EXPECT_EQ(put.header("X-aws-ec2-metadata-token-ttl-seconds"), "3600");
    // The token PUT has no body but must still state a length of zero.
    EXPECT_EQ(put.header("Content-Length"), "0");
    EXPECT_EQ(put.body, "");
    EXPECT_FALSE(put.header("X-aws-ec2-metadata-token"));
    EXPECT_FALSE(seen[base].header("X-aws-ec2-metadata-token"));  // the IMDSv1 attempt
    auto token = seen[base + 2].header("X-aws-ec2-metadata-token");
    ASSERT_TRUE(token);
    // The host name request reuses the token sent with the document request, so one lookup needs
    // one PUT.
    EXPECT_EQ(seen[base + 3].header("X-aws-ec2-metadata-token"), token);
    tokens.push_back(*token);
  }
  EXPECT_EQ(tokens[0], Fixture("aws-imdsv2-token"));  // passed on verbatim
  // Relies on the fake issuing a different token for the second PUT; a token kept between lookups
  // would make the two equal.
  EXPECT_NE(tokens[0], tokens[1]);
}

// The IMDSv1 document succeeds but its host name is refused. The document already read must be
// dropped and fetched again with a token, so the result never mixes answers from the two versions.
TEST(AWSLookup, IMDSv1HostNameFailureStartsIMDSv2FromItsToken) {
  auto withToken = awsV1Routes();
  auto v2 = imdsV2Only(withToken);
  FakeServer server([v2](const Seen& s) -> Reply {
    // Answers the tokenless document read with a different instance, i-0fedcba9876543210, so the
    // ID in the result tells which document was used. The tokenless host name read falls through
    // to v2 and is refused.
    if (s.line() == "GET " + docPath && !s.header("X-aws-ec2-metadata-token")) {
      return {.body = Fixture("aws-identity-document-rhel-billing.json")};
    }
    return v2(s);
  });
  testing::ScopedEndpoints at(At(server));

  auto info = getAWSInstanceMetadata();
  ASSERT_TRUE(info) << errors::Text(info.error());
  EXPECT_EQ(info->InstanceID, "i-0123456789abcdef0");  // the IMDSv2 document, not the IMDSv1 one
  EXPECT_THAT(server.lines(),
              ElementsAre("GET " + docPath, "GET " + hostPath, "PUT " + tokenPath, "GET " + docPath, "GET " + hostPath));
}

// The combined error lists the IMDSv1 failure, then the IMDSv2 one, and the latter names the step
// that failed: token, document or host name.
TEST(AWSLookup, BothVersionsFailingGiveTheIMDSv1ChainFirst) {
  const std::string status404 = "unexpected code received during getting instance metadata - 404";
  const std::string status401 = "unexpected code received during getting instance metadata - 401";
  struct Case {
    std::string name;
    FakeServer::Handler handler;
    std::string text;
  };
  // Each map leaves out a later step. With docOnly behind imdsV2Only, the tokenless read gets 401,
  // then token and document succeed and the host name gives 404. With tokenOnly on plain Routes,
  // nothing demands a token, so the first document read gives 404 rather than 401.
  std::map<std::string, Reply> docOnly = {{"GET " + docPath, {.body = Fixture("aws-identity-document.json")}}};
  std::map<std::string, Reply> tokenOnly = {{"PUT " + tokenPath, {.body = Fixture("aws-imdsv2-token")}}};
  const Case cases[] = {
      {"nothing served", Routes({}),
       "failed to send AWS request: [failed to send request to AWS IMDSv1 endpoint: " + status404 +
           ", failed to obtain IMDSv2 token: " + status404 + "]"},
      {"host name missing in both", imdsV2Only(docOnly),
       "failed to send AWS request: [failed to send request to AWS IMDSv1 endpoint: " + status401 +
           ", failed to send request to AWS IMDSv2 hostname endpoint: " + status404 + "]"},
      {"token but no document", Routes(tokenOnly),
       "failed to send AWS request: [failed to send request to AWS IMDSv1 endpoint: " + status404 +
           ", failed to send request to AWS IMDSv2 endpoint: " + status404 + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.handler);
    testing::ScopedEndpoints at(At(server));
    auto info = getAWSInstanceMetadata();
    ASSERT_FALSE(info);
    EXPECT_EQ(errors::Text(info.error()), c.text);
    EXPECT_TRUE(mergedFields(info.error()).empty());
  }
}

// With no HTTP answer at all, both chains report a transport error naming the method and full URL.
TEST(AWSLookup, UnreachableEndpointGivesTransportErrorsInBothChains) {
  int port;
  {
    // The inner scope destroys the server before the lookup, leaving a port number on which it no
    // longer listens.
    FakeServer gone(Routes({}));
    port = gone.port();
  }
  endpoints e = documentedEndpoints();
  e.metadataURL = fmt::format("http://127.0.0.1:{}", port);
  testing::ScopedEndpoints at(e);

  auto info = getAWSInstanceMetadata();
  ASSERT_FALSE(info);
  const std::string text = errors::Text(info.error());
  // Matches up to the URL in each chain, leaving the transport's own wording after it unchecked.
  EXPECT_THAT(text, StartsWith(fmt::format("failed to send AWS request: [failed to send request to AWS IMDSv1 endpoint: "
                                           "failed to send request to the server: Get \"{}{}\": ",
                                           e.metadataURL, docPath)));
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format(", failed to obtain IMDSv2 token: failed to send request to the "
                                                     "server: Put \"{}{}\": ",
                                                     e.metadataURL, tokenPath)));
}

// Document and host name are served without a token, so the outcome depends on the document's
// content alone. Decoding errors come back without the "failed to send AWS request" wrapper that
// request failures get.
TEST(AWSLookup, DocumentDecoding) {
  auto withoutRegion = jsonutil::Parse(Fixture("aws-identity-document.json"));
  ASSERT_TRUE(withoutRegion);
  // Removes one member from an otherwise valid document: a missing region is not an error but
  // gives an empty string.
  withoutRegion->erase("region");
  struct Case {
    std::string name, document;
    std::string error;  // empty: success
    std::string instanceID{}, region{}, account{};
  };
  // Member names match in any letter case, and null acts like a missing member. The deep case puts
  // 90,000 nested arrays in region, far beyond the 512 levels allowed, and must yield an ordinary
  // error.
  const Case cases[] = {
      {"no region", withoutRegion->dump(2), "", "i-0123456789abcdef0", "", "123456789012"},
      {"members in other letter case", R"({"INSTANCEID":"i-1","Region":"r","accountid":"a"})", "", "i-1", "r", "a"},
      {"nulls and unknown members", R"({"instanceId":null,"region":null,"other":[1]})", "", "", "", ""},
      {"not JSON", Fixture("aws-imdsv1-401.html"),
       "failed to unmarshall metadata: invalid JSON: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal"},
      {"empty", "", "failed to unmarshall metadata: unexpected end of JSON input"},
      {"array", "[1]", "failed to unmarshall metadata: json: cannot unmarshal array into value of type awsMetadata"},
      {"numeric region", R"({"region":5})",
       "failed to unmarshall metadata: json: cannot unmarshal number into field awsMetadata.region of type string"},
      {"nested far too deep", R"({"region":)" + std::string(90'000, '[') + std::string(90'000, ']') + "}",
       "failed to unmarshall metadata: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(Routes({{"GET " + docPath, {.body = c.document}},
                              {"GET " + hostPath, {.body = Fixture("aws-hostname")}}}));
    testing::ScopedEndpoints at(At(server));
    auto info = getAWSInstanceMetadata();
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(errors::Text(info.error()), c.error);
      continue;
    }
    ASSERT_TRUE(info) << errors::Text(info.error());
    EXPECT_EQ(info->InstanceID, c.instanceID);
    // Missing values still appear in the metadata: the keys stay, with empty strings.
    EXPECT_EQ(info->Metadata, (Map{{"aws:instance_id", c.instanceID},
                                   {"aws:region", c.region},
                                   {"aws:account_id", c.account},
                                   {"aws:name", "ip-172-31-16-25.ec2.internal"}}));
  }
}

}  // namespace
}  // namespace ks::vm::test
