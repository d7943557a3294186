/*
 * Converts the machine registration body and its Azure details between structs and JSON. Writing
 * builds an object member by member and leaves out what is absent. Reading runs the other way:
 * FromJSON passes the matching Read overload to metadata::ReadJSONRecord, which has it pull each
 * member from a jsonutil::Reader into the struct. The request's pair reuses the Azure pair and the
 * metadata namespace's functions for its nested records.
 */
#include "machine/machine.h"


namespace ks::machine {

namespace {
using Json = jsonutil::Json;

// Tests presence, not content: an optional holding "" is still written as an empty string, while
// nullopt leaves no key at all.
void putOpt(Json& j, const char* name, const std::optional<std::string>& v) {
  if (v) j[name] = *v;
}
}  // namespace

Json ToJSON(const AzureInformation& v) {
  Json j = Json::object();
  putOpt(j, "name", v.Name);
  putOpt(j, "subscription_id", v.SubscriptionID);
  putOpt(j, "subscription_name", v.SubscriptionName);
  putOpt(j, "resource_group_name", v.ResourceGroupName);
  putOpt(j, "instance_id", v.InstanceID);
  return j;
}

void Read(jsonutil::Reader& r, AzureInformation& out) {
  r.OptText("name", out.Name);
  r.OptText("subscription_id", out.SubscriptionID);
  r.OptText("subscription_name", out.SubscriptionName);
  r.OptText("resource_group_name", out.ResourceGroupName);
  r.OptText("instance_id", out.InstanceID);
}

errors::Status FromJSON(const Json& j, AzureInformation& out) {
  return metadata::ReadJSONRecord(j, "AzureInformation", out, &Read);
}

Json ToJSON(const MachineAddRequest& v) {
  Json j = Json::object();
  j["machine_id"] = v.MachineID;
  putOpt(j, "plan_id", v.Plan);
  if (!v.Plans.empty()) j["plans"] = v.Plans;
  putOpt(j, "provider", v.Provider);
  j["vmname"] = v.VMName;
  putOpt(j, "iam_role", v.IamRole);
  putOpt(j, "proxy_iam_role", v.ProxyIamRole);
  putOpt(j, "description", v.Description);
  putOpt(j, "region", v.Region);
  // The test is on the optional, not on the bool inside, so a present false is written as false.
  if (v.AllowReboot) j["allow_reboot"] = *v.AllowReboot;
  if (!v.RebootPolicy.empty()) j["reboot_policy"] = v.RebootPolicy;
  putOpt(j, "update_category", v.UpdateCategory);
  putOpt(j, "update_severity", v.UpdateSeverity);
  if (v.AzureMetadata) j["azure_info"] = ToJSON(*v.AzureMetadata);
  if (!v.Metadata.empty()) {
    Json list = Json::array();
    // Entries become array elements, so their order is kept and two entries with the same key both
    // survive.
    for (const auto& kv : v.Metadata) list.push_back(metadata::ToJSON(kv));
    j["metadata"] = std::move(list);
  }
  return j;
}

void Read(jsonutil::Reader& r, MachineAddRequest& out) {
  r.Text("machine_id", out.MachineID);
  r.OptText("plan_id", out.Plan);
  r.TextList("plans", out.Plans);
  r.OptText("provider", out.Provider);
  r.Text("vmname", out.VMName);
  r.OptText("iam_role", out.IamRole);
  r.OptText("proxy_iam_role", out.ProxyIamRole);
  r.OptText("description", out.Description);
  r.OptText("region", out.Region);
  r.OptBool("allow_reboot", out.AllowReboot);
  r.Text("reboot_policy", out.RebootPolicy);
  r.OptText("update_category", out.UpdateCategory);
  r.OptText("update_severity", out.UpdateSeverity);
  // &Read names an overload set; the type of out.AzureMetadata selects the AzureInformation
  // version.
  r.OptRecord("azure_info", out.AzureMetadata, &Read);
  r.RecordList("metadata", out.Metadata, &metadata::Read);
}

errors::Status FromJSON(const Json& j, MachineAddRequest& out) {
  return metadata::ReadJSONRecord(j, "MachineAddRequest", out, &Read);
}

}  // namespace ks::machine
