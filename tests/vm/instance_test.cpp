/*
 * Checks how the provider is chosen, how Azure values given by the user are merged into a record,
 * and how the name of the machine is found. The provider tests serve routes for some of the clouds
 * and compare the requests as well as the result, since the requests show which clouds were asked.
 * A named provider is asked alone, while an empty name tries AWS, Azure and GCP in that order
 * until one answers. The override tests need no server, and the VMName tests swap the hostname
 * program and the environment variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm_test_util.h"

namespace ks::vm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Map = std::map<std::string, std::string>;

// The end of every expected status error here, because FakeServer answers a request without a
// route with 404.
const std::string status404 = "unexpected code received during getting instance metadata - 404";

TEST(GetInstanceInformation, ProvidersThatAskNothing) {
  struct Case {
    std::string provider;
    std::string providerAfter;
    std::string error;
  };
  // Names must match exactly, including case and blanks, so "azure" and "AWS " are rejected and
  // leave Provider empty. "IBM" and "Other" are valid and are returned without a lookup.
  const Case cases[] = {
      {"IBM", "IBM", ""},
      {"Other", "Other", ""},
      {"aws", "", "invalid provider"},
      {"azure", "", "invalid provider"},
      {" GCP", "", "invalid provider"},
      {"AWS ", "", "invalid provider"},
      {"Alibaba", "", "invalid provider"},
  };
  // All three clouds would answer here, so the empty request list at the end shows that none of
  // them was asked.
  FakeServer server(Routes(merged({awsV1Routes(), azureRoutes(), gcpRoutes()})));
  testing::ScopedEndpoints at(At(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto [info, err] = GetInstanceInformation(c.provider);
    EXPECT_EQ(info.Provider, c.providerAfter);
    EXPECT_EQ(info.InstanceID, "");
    EXPECT_EQ(info.Name, "");
    EXPECT_FALSE(info.Metadata);
    EXPECT_FALSE(info.AzureInfo);
    EXPECT_EQ(errors::Text(err), c.error);
    if (err) {
      // The field holds the name just as it was given, blanks included, while the error text stays
      // the same for each bad name.
      EXPECT_EQ(mergedFields(err), (errors::Fields{{"provider", c.provider}}));
    }
  }
  EXPECT_THAT(server.lines(), IsEmpty());
}

TEST(GetInstanceInformation, NamedProviderAsksOnlyThatProvider) {
  struct Case {
    std::string provider;
    std::map<std::string, Reply> routes;
    std::string instanceID;  // success
    std::string error;       // failure
    // AWS takes two requests either way: the document and the host name on success, or the
    // document and the refused token on failure. GCP takes five on success but one on failure, as
    // it stops at the first refused property.
    size_t requests;
  };
  // In the failing cases the other two clouds still answer, so a fallback to one of them would
  // show up as extra requests and another provider.
  const Case cases[] = {
      {"AWS", merged({awsV1Routes(), azureRoutes(), gcpRoutes()}), "i-0123456789abcdef0", "", 2},
      {"Azure", merged({awsV1Routes(), azureRoutes(), gcpRoutes()}), "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f", "", 1},
      {"GCP", merged({awsV1Routes(), azureRoutes(), gcpRoutes()}), "1234567890123456789", "", 5},
      {"AWS", merged({azureRoutes(), gcpRoutes()}), "",
       "getting AWS metadata: failed to send AWS request: [failed to send request to AWS IMDSv1 endpoint: " +
           status404 + ", failed to obtain IMDSv2 token: " + status404 + "]",
       2},
      {"Azure", merged({awsV1Routes(), gcpRoutes()}), "",
       "getting Azure metadata: failed to send request to Azure endpoint: " + status404, 1},
      {"GCP", merged({awsV1Routes(), azureRoutes()}), "",
       "getting GCP metadata: failed to send request to GCP endpoint: " + status404, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + (c.error.empty() ? " answering" : " failing"));
    FakeServer server(Routes(c.routes));
    testing::ScopedEndpoints at(At(server));
    auto [info, err] = GetInstanceInformation(c.provider);
    EXPECT_EQ(server.seen().size(), c.requests);  // no discovery after a failed named lookup
    if (c.error.empty()) {
      ASSERT_FALSE(err) << errors::Text(err);
      EXPECT_EQ(info.Provider, c.provider);
      EXPECT_EQ(info.InstanceID, c.instanceID);
      continue;
    }
    EXPECT_EQ(errors::Text(err), c.error);
    // A valid provider that fails to answer becomes "Other" with no data. This differs from an
    // invalid name, which leaves Provider empty.
    EXPECT_EQ(info.Provider, "Other");
    EXPECT_EQ(info.InstanceID, "");
    EXPECT_EQ(info.Name, "");
    EXPECT_FALSE(info.Metadata);
    EXPECT_FALSE(info.AzureInfo);
  }
}

TEST(GetInstanceInformation, DiscoveryTakesTheFirstProviderThatAnswers) {
  const std::string awsLines[] = {"GET " + docPath, "GET " + hostPath};
  struct Case {
    std::string name;
    std::map<std::string, Reply> routes;
    std::string provider;
    std::vector<std::string> lines;
  };
  // What a failed AWS attempt costs: the document is refused, then the token is refused, and
  // without a token nothing more is asked.
  const std::vector<std::string> awsFailing = {"GET " + docPath, "PUT " + tokenPath};
  // Takes the first list by value, so awsFailing is unchanged and can be used by several cases.
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case takes away the first cloud that answered in the case before. With GCP alone, the
  // expected list is 2 AWS requests, 1 for Azure and 5 for GCP, 8 in all.
  const Case cases[] = {
      {"all answer", merged({awsV1Routes(), azureRoutes(), gcpRoutes()}), "AWS", {awsLines[0], awsLines[1]}},
      {"Azure and GCP answer", merged({azureRoutes(), gcpRoutes()}), "Azure", plus(awsFailing, {"GET " + azureTarget})},
      {"only GCP answers", gcpRoutes(), "GCP",
       plus(awsFailing, {"GET " + azureTarget, "GET " + gcpPrefix + "project/project-id",
                         "GET " + gcpPrefix + "instance/id", "GET " + gcpPrefix + "instance/name",
                         "GET " + gcpPrefix + "instance/image", "GET " + gcpPrefix + "instance/zone"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(Routes(c.routes));
    testing::ScopedEndpoints at(At(server));
    auto [info, err] = GetInstanceInformation("");
    ASSERT_FALSE(err) << errors::Text(err);
    EXPECT_EQ(info.Provider, c.provider);
    // Compares the order as well as the content, and so also proves that nothing is asked after
    // the first provider has answered.
    EXPECT_EQ(server.lines(), c.lines);
  }
}

TEST(GetInstanceInformation, DiscoveryOutsideEveryCloud) {
  FakeServer server(Routes({}));
  testing::ScopedEndpoints at(At(server));
  auto [info, err] = GetInstanceInformation("");
  // The error of every provider is kept, in the order asked. The inner brackets hold the two AWS
  // attempts and the outer ones hold the three clouds.
  EXPECT_EQ(errors::Text(err),
            "[getting AWS metadata: failed to send AWS request: [failed to send request to AWS IMDSv1 endpoint: " +
                status404 + ", failed to obtain IMDSv2 token: " + status404 +
                "], getting Azure metadata: failed to send request to Azure endpoint: " + status404 +
                ", getting GCP metadata: failed to send request to GCP endpoint: " + status404 + "]");
  // The record can be used even though an error comes with it: the provider is "Other" and the
  // optional parts stay unset.
  EXPECT_EQ(info.Provider, "Other");
  EXPECT_FALSE(info.Metadata);
  EXPECT_FALSE(info.AzureInfo);
}

using Opt = std::optional<std::string>;
// Builds an expected value in which std::nullopt means that a field is absent, which is not the
// same as an empty string.
machine::AzureInformation azureInfo(Opt name, Opt subscriptionID, Opt subscriptionName, Opt resourceGroupName,
                                    Opt instanceID) {
  return {.Name = name,
          .SubscriptionID = subscriptionID,
          .SubscriptionName = subscriptionName,
          .ResourceGroupName = resourceGroupName,
          .InstanceID = instanceID};
}

TEST(OverrideAzureData, Table) {
  auto awsRecord = [] {
    return InstanceInformation{.InstanceID = "i-0123456789abcdef0",
                               .Name = "ip-172-31-16-25.ec2.internal",
                               .Provider = "AWS",
                               .Metadata = Map{{"aws:instance_id", "i-0123456789abcdef0"}},
                               .AzureInfo = std::nullopt};
  };
  auto azureRecord = [] {
    return InstanceInformation{
        .InstanceID = "vm-id",
        .Name = "vm-web-01",
        .Provider = "Azure",
        .Metadata = Map{{"azure:vm_id", "vm-id"}, {"azure:subscription_id", "sub"}, {"azure:resource_group_name", "rg"}},
        .AzureInfo = azureInfo("vm-web-01", "sub", std::nullopt, "rg", "vm-id")};
  };
  struct Case {
    std::string name;
    InstanceInformation record;
    AzureCustomParameters params;
    std::optional<Map> metadata;
    std::optional<machine::AzureInformation> azure;
  };
  // Parameters left empty change nothing, and a record without metadata stays without it. One
  // given value is enough to create the map and AzureInfo, even on an AWS record. On the Azure
  // record only the subscription id changes, from "sub" to "other-sub", in both places; the name,
  // the group and the instance id are kept.
  const Case cases[] = {
      {"nothing given, no metadata", InstanceInformation{.Provider = "Other"}, {}, std::nullopt, std::nullopt},
      {"nothing given, AWS", awsRecord(), {}, Map{{"aws:instance_id", "i-0123456789abcdef0"}}, std::nullopt},
      {"subscription name on AWS",
       awsRecord(),
       {.SubscriptionName = "Production"},
       Map{{"aws:instance_id", "i-0123456789abcdef0"}, {"azure:subscription_name", "Production"}},
       azureInfo(std::nullopt, std::nullopt, "Production", std::nullopt, std::nullopt)},
      {"all three on a record without metadata",
       InstanceInformation{.Provider = "IBM"},
       {.SubscriptionID = "s", .SubscriptionName = "n", .ResourceGroupName = "g"},
       Map{{"azure:subscription_id", "s"}, {"azure:subscription_name", "n"}, {"azure:resource_group_name", "g"}},
       azureInfo(std::nullopt, "s", "n", "g", std::nullopt)},
      {"subscription id on Azure",
       azureRecord(),
       {.SubscriptionID = "other-sub"},
       Map{{"azure:vm_id", "vm-id"}, {"azure:subscription_id", "other-sub"}, {"azure:resource_group_name", "rg"}},
       azureInfo("vm-web-01", "other-sub", std::nullopt, "rg", "vm-id")},
  };
  // Turns the record into a tuple of the five fields that azureInfo sets, so one comparison covers
  // them all and an absent record equals only another absent one.
  auto fieldsOf = [](const std::optional<machine::AzureInformation>& a) {
    return a ? std::optional(std::tuple(a->Name, a->SubscriptionID, a->SubscriptionName, a->ResourceGroupName,
                                        a->InstanceID))
             : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OverrideAzureData changes the record in place, so it runs on a copy and the original remains
    // for the comparisons below.
    InstanceInformation info = c.record;
    info.OverrideAzureData(c.params);
    EXPECT_EQ(info.Metadata, c.metadata);
    EXPECT_EQ(fieldsOf(info.AzureInfo), fieldsOf(c.azure));
    EXPECT_EQ(info.InstanceID, c.record.InstanceID);
    EXPECT_EQ(info.Name, c.record.Name);
    EXPECT_EQ(info.Provider, c.record.Provider);
  }
}

TEST(OverrideAzureData, AreAllParametersEmpty) {
  EXPECT_TRUE(areAllParametersEmpty({}));
  EXPECT_TRUE(areAllParametersEmpty({"", "", ""}));
  EXPECT_FALSE(areAllParametersEmpty({"", "x", ""}));
  // A single blank counts as a given value, as nothing is trimmed before the test.
  EXPECT_FALSE(areAllParametersEmpty({" "}));
}

TEST(VMName, TrimsOnlyLineFeedsAndFallsBackToHOSTNAME) {
  struct Case {
    std::string name;
    std::optional<std::string> script;  // nullopt: no hostname program at all
    std::optional<std::string> envHostname;
    std::string expected;
  };
  // The fallback depends on the command failing, not on what it prints: output of line feeds alone
  // gives an empty name, while "partial" followed by exit 1 is dropped in favour of HOSTNAME. Line
  // feeds are removed from both ends of the output only, so "\n\n vm 01\t\n\n" becomes " vm 01\t".
  // The value of HOSTNAME is used untrimmed. The doubled backslashes leave the escape for printf
  // in the script to expand.
  const Case cases[] = {
      {"name and newline", "printf 'vm-web-01\\n'", "env-host", "vm-web-01"},
      {"carriage return kept", "printf 'vm-web-01\\r\\n'", "env-host", "vm-web-01\r"},
      {"blanks and tabs kept, line feeds at both ends removed", "printf '\\n\\n vm 01\\t\\n\\n'", "env-host",
       " vm 01\t"},
      {"inner line feed kept", "printf 'a\\nb\\n'", std::nullopt, "a\nb"},
      {"only line feeds", "printf '\\n\\n'", "env-host", ""},
      {"command fails", "printf 'partial\\n'; exit 1", " env-host\n", " env-host\n"},
      {"command missing", std::nullopt, " env-host\n", " env-host\n"},
      {"command missing, HOSTNAME unset", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBin fake(true);  // the whole PATH
    // Without a script nothing is added, and since the fake directory is the whole PATH, the
    // hostname program of the system cannot be found in its place.
    if (c.script) fake.Add("hostname", *c.script);
    // std::nullopt removes the variable, so the last case has neither source and expects an empty
    // name.
    ScopedEnv hostname("HOSTNAME", c.envHostname);
    EXPECT_EQ(VMName(), c.expected);
  }
}

}  // namespace
}  // namespace ks::vm::test
