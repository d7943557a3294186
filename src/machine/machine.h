#pragma once
// Records of the machine registration.
#include <optional>
#include <string>
#include <vector>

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
};

}  // namespace ks::machine
