#pragma once
// Records of the machine registration.
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "metadata/metadata.h"

namespace ks::machine {

// Azure details of a machine; every member optional (absent: left out of the JSON).
struct AzureInformation {
  std::optional<std::string> Name;               // "name"
  std::optional<std::string> SubscriptionID;     // "subscription_id"
  std::optional<std::string> SubscriptionName;   // "subscription_name"
  std::optional<std::string> ResourceGroupName;  // "resource_group_name"
  std::optional<std::string> InstanceID;         // "instance_id"

  bool operator==(const AzureInformation&) const = default;
};

// The body of POST /register_machine. Members are written in this order; optional ones only
// when present (also when empty), "plans" and "metadata" only when not empty, "reboot_policy"
// only when not empty.
struct MachineAddRequest {
  std::string MachineID;                           // "machine_id"
  std::optional<std::string> Plan;                 // "plan_id"
  std::vector<std::string> Plans;                  // "plans"
  std::optional<std::string> Provider;             // "provider"
  std::string VMName;                              // "vmname"
  std::optional<std::string> IamRole;              // "iam_role"
  std::optional<std::string> ProxyIamRole;         // "proxy_iam_role"
  std::optional<std::string> Description;          // "description"
  std::optional<std::string> Region;               // "region"
  std::optional<bool> AllowReboot;                 // "allow_reboot"
  std::string RebootPolicy;                        // "reboot_policy"
  std::optional<std::string> UpdateCategory;       // "update_category"
  std::optional<std::string> UpdateSeverity;       // "update_severity"
  std::optional<AzureInformation> AzureMetadata;   // "azure_info"
  std::vector<metadata::KeyValuePair> Metadata;    // "metadata"

  bool operator==(const MachineAddRequest&) const = default;
};

// JSON writing (member order as above) and reading (the rules of jsonutil/reader.h). A present
// AzureInformation with nothing in it is written as {}.
jsonutil::Json ToJSON(const AzureInformation& v);
errors::Status FromJSON(const jsonutil::Json& j, AzureInformation& out);
void Read(jsonutil::Reader& r, AzureInformation& out);

jsonutil::Json ToJSON(const MachineAddRequest& v);
errors::Status FromJSON(const jsonutil::Json& j, MachineAddRequest& out);
void Read(jsonutil::Reader& r, MachineAddRequest& out);

}  // namespace ks::machine
