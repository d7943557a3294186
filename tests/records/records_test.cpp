#include <gtest/gtest.h>

#include <algorithm>

#include "activation/activation.h"
#include "customer/customer.h"
#include "jsonutil/jsonutil.h"
#include "machine/machine.h"
#include "metadata/metadata.h"

namespace ks {
namespace {

using jsonutil::Json;
using jsonutil::Marshal;

Json parse(std::string_view text) {
  auto j = jsonutil::Parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

// ---- writing, byte for byte ----

TEST(Records, ActivationAndHybridConfigurationEncoding) {
  activation::Activation a{"act-1", "c<o>d&e", "eu-west-1"};
  EXPECT_EQ(Marshal(activation::ToJSON(a)), R"({"id":"act-1","code":"c\u003co\u003ed\u0026e","region":"eu-west-1"})");
  EXPECT_EQ(Marshal(activation::ToJSON({})), R"({"id":"","code":"","region":""})");

  customer::HybridConfiguration h{"role", "proxy-role", a};
  EXPECT_EQ(Marshal(customer::ToJSON(h)),
            R"({"iam_role":"role","proxy_iam_role":"proxy-role","activation":{"id":"act-1","code":"c\u003co\u003ed\u0026e","region":"eu-west-1"}})");
}

TEST(Records, MachineAddRequestMinimal) {
  machine::MachineAddRequest r;
  EXPECT_EQ(Marshal(machine::ToJSON(r)), R"({"machine_id":"","vmname":""})");
}

TEST(Records, MachineAddRequestAsTheInstallerFillsIt) {
  machine::MachineAddRequest r;
  r.MachineID = "mi-0123456789abcdef0";
  r.Plans = {"plan-a", "plan-b"};
  r.Provider = "AWS";
  r.VMName = "web-1";
  r.IamRole = "role";
  r.ProxyIamRole = "proxy";
  r.Region = "us-east-1";
  r.AllowReboot = false;
  r.RebootPolicy = "";
  r.Metadata = {{"aws:instance_id", "i-1"}, {"env", "<prod>"}};
  EXPECT_EQ(Marshal(machine::ToJSON(r)),
            R"({"machine_id":"mi-0123456789abcdef0","plans":["plan-a","plan-b"],"provider":"AWS","vmname":"web-1",)"
            R"("iam_role":"role","proxy_iam_role":"proxy","region":"us-east-1","allow_reboot":false,)"
            R"("metadata":[{"key":"aws:instance_id","value":"i-1"},{"key":"env","value":"\u003cprod\u003e"}]})");
}

TEST(Records, MachineAddRequestEveryMemberInTableOrder) {
  machine::MachineAddRequest r;
  r.MachineID = "m";
  r.Plan = "";
  r.Plans = {"p"};
  r.Provider = "";
  r.VMName = "v";
  r.IamRole = "";
  r.ProxyIamRole = "";
  r.Description = "";
  r.Region = "";
  r.AllowReboot = true;
  r.RebootPolicy = "never";
  r.UpdateCategory = "";
  r.UpdateSeverity = "";
  r.AzureMetadata = machine::AzureInformation{};
  r.Metadata = {{"", ""}};
  EXPECT_EQ(Marshal(machine::ToJSON(r)),
            R"({"machine_id":"m","plan_id":"","plans":["p"],"provider":"","vmname":"v","iam_role":"",)"
            R"("proxy_iam_role":"","description":"","region":"","allow_reboot":true,"reboot_policy":"never",)"
            R"("update_category":"","update_severity":"","azure_info":{},"metadata":[{"key":"","value":""}]})");
}

TEST(Records, AzureInformationEncoding) {
  machine::AzureInformation a;
  EXPECT_EQ(Marshal(machine::ToJSON(a)), "{}");
  a.Name = "vm";
  a.SubscriptionID = "sub";
  a.SubscriptionName = "";
  a.ResourceGroupName = "rg";
  a.InstanceID = "id";
  EXPECT_EQ(Marshal(machine::ToJSON(a)),
            R"({"name":"vm","subscription_id":"sub","subscription_name":"","resource_group_name":"rg","instance_id":"id"})");
  machine::AzureInformation only;
  only.InstanceID = "x";
  EXPECT_EQ(Marshal(machine::ToJSON(only)), R"({"instance_id":"x"})");
}

TEST(Records, KeyValuePairAndConvertMap) {
  EXPECT_EQ(Marshal(metadata::ToJSON({"k", "v&"})), R"({"key":"k","value":"v\u0026"})");
  EXPECT_TRUE(metadata::ConvertMapToKeyValuePair({}).empty());
  std::map<std::string, std::string> m{{"a", "1"}, {"b", ""}, {"c", "3"}};
  auto list = metadata::ConvertMapToKeyValuePair(m);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& [k, v] : m)
    EXPECT_NE(std::find(list.begin(), list.end(), metadata::KeyValuePair{k, v}), list.end()) << k;
}

// ---- reading ----

TEST(Records, ReadHybridConfiguration) {
  customer::HybridConfiguration h;
  ASSERT_TRUE(customer::FromJSON(
      parse(R"({"iam_role":"r","proxy_iam_role":"p","activation":{"id":"i","code":"c","region":"g"},"extra":[1]})"), h));
  EXPECT_EQ(h, (customer::HybridConfiguration{"r", "p", {"i", "c", "g"}}));

  customer::HybridConfiguration noActivation;
  ASSERT_TRUE(customer::FromJSON(parse(R"({"iam_role":"r"})"), noActivation));
  EXPECT_EQ(noActivation.Activation, activation::Activation{});
  EXPECT_EQ(noActivation.ProxyIamRole, "");
}

TEST(Records, ReadMatchesExactNameFirstThenIgnoringCase) {
  activation::Activation a;
  ASSERT_TRUE(activation::FromJSON(parse(R"({"ID":"upper","Code":"C","REGION":"R"})"), a));
  EXPECT_EQ(a, (activation::Activation{"upper", "C", "R"}));

  activation::Activation b;
  ASSERT_TRUE(activation::FromJSON(parse(R"({"ID":"upper","id":"exact"})"), b));
  EXPECT_EQ(b.ID, "exact");
  activation::Activation c;
  ASSERT_TRUE(activation::FromJSON(parse(R"({"id":"exact","Id":"other"})"), c));
  EXPECT_EQ(c.ID, "exact");

  customer::HybridConfiguration h;
  ASSERT_TRUE(customer::FromJSON(parse(R"({"IAM_ROLE":"r","Activation":{"Region":"x"}})"), h));
  EXPECT_EQ(h.IamRole, "r");
  EXPECT_EQ(h.Activation.Region, "x");
}

TEST(Records, ReadOptionalMembersAbsentNullAndEmpty) {
  machine::MachineAddRequest r;
  ASSERT_TRUE(machine::FromJSON(
      parse(R"({"machine_id":"m","description":"","provider":null,"allow_reboot":false,"azure_info":{},)"
            R"("plans":["a","b"],"metadata":[{"key":"k","value":"v"}]})"),
      r));
  EXPECT_EQ(r.MachineID, "m");
  ASSERT_TRUE(r.Description.has_value());
  EXPECT_EQ(*r.Description, "");
  EXPECT_FALSE(r.Provider.has_value());
  EXPECT_FALSE(r.Region.has_value());
  ASSERT_TRUE(r.AllowReboot.has_value());
  EXPECT_FALSE(*r.AllowReboot);
  ASSERT_TRUE(r.AzureMetadata.has_value());
  EXPECT_EQ(*r.AzureMetadata, machine::AzureInformation{});
  EXPECT_EQ(r.Plans, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Metadata, (std::vector<metadata::KeyValuePair>{{"k", "v"}}));
}

TEST(Records, RoundTrip) {
  machine::MachineAddRequest r;
  r.MachineID = "m";
  r.Plans = {"x"};
  r.Provider = "Azure";
  r.VMName = "n";
  r.Description = "";
  r.AllowReboot = true;
  r.RebootPolicy = "always";
  machine::AzureInformation az;
  az.Name = "vm";
  az.InstanceID = "i";
  r.AzureMetadata = az;
  r.Metadata = {{"azure:vm_id", "1"}};
  machine::MachineAddRequest back;
  ASSERT_TRUE(machine::FromJSON(parse(Marshal(machine::ToJSON(r))), back));
  EXPECT_EQ(back, r);
}

TEST(Records, WrongTypesAreErrorsNotCrashes) {
  activation::Activation a;
  auto s = activation::FromJSON(parse(R"({"id":5,"code":"c"})"), a);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::Text(s.error()), "json: cannot unmarshal number into field Activation.id of type string");
  EXPECT_EQ(a.Code, "c");  // reading goes on

  customer::HybridConfiguration h;
  s = customer::FromJSON(parse(R"({"activation":{"region":true}})"), h);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::Text(s.error()),
            "json: cannot unmarshal bool into field HybridConfiguration.activation.region of type string");

  s = customer::FromJSON(parse(R"([1,2])"), h);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::Text(s.error()), "json: cannot unmarshal array into value of type HybridConfiguration");
  EXPECT_FALSE(customer::FromJSON(parse(R"("text")"), h));
  EXPECT_FALSE(customer::FromJSON(parse(R"({"activation":"x"})"), h));

  machine::MachineAddRequest r;
  EXPECT_FALSE(machine::FromJSON(parse(R"({"plans":"a"})"), r));
  EXPECT_FALSE(machine::FromJSON(parse(R"({"plans":[1]})"), r));
  EXPECT_FALSE(machine::FromJSON(parse(R"({"allow_reboot":"yes"})"), r));
  EXPECT_FALSE(machine::FromJSON(parse(R"({"metadata":[{"key":1}]})"), r));
  EXPECT_FALSE(machine::FromJSON(parse(R"({"metadata":{}})"), r));
  EXPECT_FALSE(machine::FromJSON(parse(R"({"azure_info":[]})"), r));

  // null at the top leaves the record as it is.
  activation::Activation keep{"i", "c", "r"};
  EXPECT_TRUE(activation::FromJSON(parse("null"), keep));
  EXPECT_EQ(keep, (activation::Activation{"i", "c", "r"}));
}

}  // namespace
}  // namespace ks
