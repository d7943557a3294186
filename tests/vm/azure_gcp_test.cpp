/*
 * Checks the Azure and GCP metadata lookups, and the helper that shortens GCP values, against a
 * loopback server that records what it is asked. A lookup test sets up routes, starts the server,
 * points the endpoints at it for the rest of the scope, runs the lookup and compares the record or
 * the error text; several then compare the recorded requests too. The server is declared before
 * the endpoints object, so it is destroyed after it. Table tests that do lookups start a new
 * server for each case, which keeps the recorded requests of one case out of the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm_test_util.h"

namespace ks::vm::test {
namespace {

using ::testing::ElementsAre;
using Map = std::map<std::string, std::string>;

TEST(AzureLookup, ComputeMetadataFromTheRealReply) {
  FakeServer server(Routes(azureRoutes()));
  testing::ScopedEndpoints at(At(server));

  auto info = getAzureInstanceMetadata();
  ASSERT_TRUE(info) << errors::Text(info.error());
  EXPECT_EQ(info->InstanceID, "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
  EXPECT_EQ(info->Name, "vm-web-01");
  EXPECT_EQ(info->Provider, "Azure");
  // The whole map is compared, so an unexpected extra key fails the test just as a missing one
  // does.
  EXPECT_EQ(info->Metadata,
            (Map{{"azure:location", "westeurope"},
                 {"azure:name", "vm-web-01"},
                 {"azure:os_type", "Linux"},
                 {"azure:resource_group_name", "rg-web-prod"},
                 {"azure:resource_id",
                  "/subscriptions/01234567-89ab-4cde-8f01-23456789abcd/resourceGroups/rg-web-prod/providers/"
                  "Microsoft.Compute/virtualMachines/vm-web-01"},
                 {"azure:subscription_id", "01234567-89ab-4cde-8f01-23456789abcd"},
                 {"azure:vm_id", "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"},
                 {"azure:distribution", "0001-com-ubuntu-server-jammy"}}));
  ASSERT_TRUE(info->AzureInfo);
  EXPECT_EQ(info->AzureInfo->Name, "vm-web-01");
  EXPECT_EQ(info->AzureInfo->SubscriptionID, "01234567-89ab-4cde-8f01-23456789abcd");
  EXPECT_EQ(info->AzureInfo->ResourceGroupName, "rg-web-prod");
  EXPECT_EQ(info->AzureInfo->InstanceID, "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
  // A lookup leaves the subscription name unset, not empty. The OverrideAzureData tests show how
  // it gets a value.
  EXPECT_FALSE(info->AzureInfo->SubscriptionName);

  auto seen = server.seen();
  // Fatal on purpose: with no recorded request, seen[0] below would read past the end of an empty
  // vector.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].line(), "GET /metadata/instance?api-version=2021-02-01&format=json");
  EXPECT_EQ(seen[0].header("Metadata"), "True");
}

TEST(AzureLookup, ReplyShapes) {
  auto parsed = jsonutil::Parse(Fixture("azure-instance-2021-02-01.json"));
  ASSERT_TRUE(parsed);
  // Both variants are separate copies of the parsed fixture, so removing storageProfile from one
  // does not affect the numeric vmId case.
  auto withoutStorage = *parsed;
  withoutStorage["compute"].erase("storageProfile");
  auto numericVmID = *parsed;
  numericVmID["compute"]["vmId"] = 42;

  // The last two members default to empty, so cases that expect an error can leave them out.
  struct Case {
    std::string name, body;
    std::string error;          // empty: success
    std::string vmID{}, distribution{};
  };
  // Missing parts are accepted and wrong types are not: a reply without "compute" succeeds with
  // empty values, while "compute" given as a string fails, and the error names the field and the
  // type found. The last body opens 90,000 arrays inside two objects, far beyond the limit of 512
  // levels, and must end in an ordinary error.
  const Case cases[] = {
      {"gallery image", Fixture("azure-instance-2021-02-01-gallery-image.json"), "",
       "0c9b8a7f-6e5d-4c3b-a291-8f7e6d5c4b3a", ""},
      {"no storageProfile", withoutStorage.dump(), "", "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f", ""},
      {"no compute", R"({"network":{"interface":[]}})", "", "", ""},
      {"numeric vmId", numericVmID.dump(),
       "failed to unmarshall metadata: json: cannot unmarshal number into field azureMetadata.compute.vmId of type "
       "string"},
      {"compute not an object", R"({"compute":"x"})",
       "failed to unmarshall metadata: json: cannot unmarshal string into field azureMetadata.compute of type object"},
      {"imageReference not an object", R"({"compute":{"storageProfile":{"imageReference":[]}}})",
       "failed to unmarshall metadata: json: cannot unmarshal array into field "
       "azureMetadata.compute.storageProfile.imageReference of type object"},
      {"not JSON", "<html>",
       "failed to unmarshall metadata: invalid JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal"},
      {"nested far too deep", R"({"compute":{"name":)" + std::string(90'000, '[') + std::string(90'000, ']') + "}}",
       "failed to unmarshall metadata: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key must equal the request line exactly, query string included. Otherwise the server
    // would answer 404 and each case would see the status error instead of its own result.
    FakeServer server(Routes({{"GET " + azureTarget, {.body = c.body}}}));
    testing::ScopedEndpoints at(At(server));
    auto info = getAzureInstanceMetadata();
    // An expected error ends the case here, because a failed result holds no record for the checks
    // below to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(errors::Text(info.error()), c.error);
      continue;
    }
    ASSERT_TRUE(info) << errors::Text(info.error());
    EXPECT_EQ(info->Provider, "Azure");
    EXPECT_EQ(info->InstanceID, c.vmID);
    ASSERT_TRUE(info->Metadata);
    EXPECT_EQ(info->Metadata->size(), 8u);  // every key, also when empty
    EXPECT_EQ(info->Metadata->at("azure:vm_id"), c.vmID);
    EXPECT_EQ(info->Metadata->at("azure:distribution"), c.distribution);
    ASSERT_TRUE(info->AzureInfo);
    // This tests that the optionals are set, not that they hold text: for "no compute" they are
    // present but empty, unlike SubscriptionName, which stays unset.
    EXPECT_TRUE(info->AzureInfo->Name && info->AzureInfo->SubscriptionID && info->AzureInfo->ResourceGroupName &&
                info->AzureInfo->InstanceID);
    EXPECT_EQ(info->AzureInfo->InstanceID, c.vmID);
    EXPECT_FALSE(info->AzureInfo->SubscriptionName);
  }
}

TEST(AzureLookup, FailedRequest) {
  // With no routes at all, the server answers every request with 404.
  FakeServer server(Routes({}));
  testing::ScopedEndpoints at(At(server));
  auto info = getAzureInstanceMetadata();
  ASSERT_FALSE(info);
  EXPECT_EQ(errors::Text(info.error()),
            "failed to send request to Azure endpoint: unexpected code received during getting instance metadata - 404");
  // Azure is asked with a single request, so its error carries no fields. A GCP error names the
  // property that failed.
  EXPECT_TRUE(mergedFields(info.error()).empty());
}

TEST(GCPLookup, AllPropertiesAnswered) {
  FakeServer server(Routes(gcpRoutes()));
  testing::ScopedEndpoints at(At(server));

  auto info = getGCPMetadata();
  ASSERT_TRUE(info) << errors::Text(info.error());
  // The id is compared as text, to its last digit. With 19 digits it is beyond 2^53, so passing it
  // through a double could change it.
  EXPECT_EQ(info->InstanceID, "1234567890123456789");
  EXPECT_EQ(info->Name, "instance-20240514-092137");
  EXPECT_EQ(info->Provider, "GCP");
  EXPECT_FALSE(info->AzureInfo);
  EXPECT_EQ(info->Metadata, (Map{{"gcp:project_id", "my-sample-project-123"},
                                 {"gcp:instance_id", "1234567890123456789"},
                                 {"gcp:name", "instance-20240514-092137"},
                                 {"gcp:image", "debian-12-bookworm-v20240515"},
                                 {"gcp:zone", "us-central1-a"}}));

  auto seen = server.seen();
  // GCP is asked once for each property, so five keys in the map mean five requests.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.header("Metadata-Flavor"), "Google");
    EXPECT_EQ(s.target.find('?'), std::string::npos);
  }
  // The cast gives null for another kind of getter or for a null pointer, so this proves that the
  // HTTP getter is the one in place after the lookup.
  EXPECT_TRUE(std::dynamic_pointer_cast<const httpGCPPropertyGetter>(propertyGetter));
}

// An empty reply does not fail the lookup. The key of that property is left out of the map, and
// the matching InstanceID or Name stays empty.
TEST(GCPLookup, EmptyValues) {
  struct Case {
    std::string property, value;
    Map expected;
    std::string instanceID, name;
  };
  const Map all = {{"gcp:project_id", "my-sample-project-123"},
                   {"gcp:instance_id", "1234567890123456789"},
                   {"gcp:name", "instance-20240514-092137"},
                   {"gcp:image", "debian-12-bookworm-v20240515"},
                   {"gcp:zone", "us-central1-a"}};
  // Works on a copy, so the full map stays whole for the other cases.
  auto without = [&](const std::string& key) {
    Map m = all;
    m.erase(key);
    return m;
  };
  auto with = [&](const std::string& key, const std::string& v) {
    Map m = all;
    m[key] = v;
    return m;
  };
  const Case cases[] = {
      {"instance/name", "", without("gcp:name"), "1234567890123456789", ""},
      {"instance/id", "", without("gcp:instance_id"), "", "instance-20240514-092137"},
      {"project/project-id", "", without("gcp:project_id"), "1234567890123456789", "instance-20240514-092137"},
      // Not empty before trimming: the key is set, to the empty text after the last "/".
      {"instance/zone", "projects/123456789012/zones/", with("gcp:zone", ""), "1234567890123456789",
       "instance-20240514-092137"},
      {"instance/image", "debian-12", with("gcp:image", "debian-12"), "1234567890123456789",
       "instance-20240514-092137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    auto routes = gcpRoutes();
    // Replaces the reply of one property. The other four keep their usual values, so a difference
    // in the record comes from this one.
    routes["GET " + gcpPrefix + c.property] = Reply{.body = c.value};
    FakeServer server(Routes(routes));
    testing::ScopedEndpoints at(At(server));
    auto info = getGCPMetadata();
    ASSERT_TRUE(info) << errors::Text(info.error());
    EXPECT_EQ(info->Metadata, c.expected);
    EXPECT_EQ(info->InstanceID, c.instanceID);
    EXPECT_EQ(info->Name, c.name);
  }
}

TEST(GCPLookup, OnePropertyRefusedFailsTheLookup) {
  // The properties stand in the order in which the lookup asks for them. When "instance/name" is
  // refused, the project id and the instance id have been asked for already, and the image and the
  // zone never are.
  for (const std::string property :
       {"project/project-id", "instance/id", "instance/name", "instance/image", "instance/zone"}) {
    SCOPED_TRACE(property);
    auto routes = gcpRoutes();
    routes["GET " + gcpPrefix + property] = Reply{.status = 404, .body = "Not Found"};
    FakeServer server(Routes(routes));
    testing::ScopedEndpoints at(At(server));
    auto info = getGCPMetadata();
    ASSERT_FALSE(info);
    EXPECT_EQ(errors::Text(info.error()),
              "failed to send request to GCP endpoint: unexpected code received during getting instance metadata - 404");
    // The error text is the same for all five properties, so this field is the only thing that
    // tells which one was refused.
    EXPECT_EQ(mergedFields(info.error()), (errors::Fields{{"property", property}}));
    EXPECT_EQ(server.lines().back(), "GET " + gcpPrefix + property);  // nothing asked after the failure
  }
}

// A firewall or captive portal that answers every address with its page (metadata.google.internal
// included, through a DNS search domain) is not GCP's metadata server: GCP's instance id is a
// number, and no record is made of the page.
TEST(GCPLookup, APageForEveryPropertyIsNoGCPRecord) {
  const std::string page = "<html><body><h1>Access denied</h1>by the corporate firewall</body></html>";
  auto routes = gcpRoutes();
  // The reply is bound by reference, so the assignment changes the map itself. Each property is
  // then answered with status 200 and the page, which means the status alone cannot reveal the
  // wrong server.
  for (auto& [route, reply] : routes) reply = Reply{.body = page};
  FakeServer server(Routes(routes));
  testing::ScopedEndpoints at(At(server));
  auto info = getGCPMetadata();
  ASSERT_FALSE(info) << info->InstanceID;
  EXPECT_EQ(errors::Text(info.error()), "the GCP metadata server's instance id is not a number: this is not GCP's metadata server");
  // The message must not carry the text of the page along.
  EXPECT_EQ(errors::Text(info.error()).find("<html>"), std::string::npos);
}

TEST(GCPLookup, TrimPrefix) {
  // The result is the text after the last "/": "projects/123456789012/zones/us-central1-a" gives
  // "us-central1-a". Text without a slash comes back unchanged, and text that ends in a slash
  // gives an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"projects/123456789012/zones/us-central1-a", "us-central1-a"},
      {"projects/debian-cloud/global/images/debian-12-bookworm-v20240515", "debian-12-bookworm-v20240515"},
      {"us-central1-a", "us-central1-a"},
      {"zones/", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimPrefix(in), out) << in;
}

}  // namespace
}  // namespace ks::vm::test
