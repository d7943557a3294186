#pragma once
// Instance discovery: which cloud this machine runs in, and what its metadata service says.
//
//   auto [info, err] = vm::GetInstanceInformation(providerFlag);  // "" discovers AWS, Azure, GCP
//   if (err) log::Warning(...);                                    // the run goes on with `info`
//   info.OverrideAzureData({subscriptionID, subscriptionName, resourceGroupName});
//   std::string host = vm::VMName();
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "machine/machine.h"

namespace ks::vm {

// The operator's Azure overrides; an empty text means "not given".
struct AzureCustomParameters {
  std::string SubscriptionID{};
  std::string SubscriptionName{};
  std::string ResourceGroupName{};
};

// What discovery found. Copies are independent values. Metadata keys are "<provider>:<name>",
// for example "aws:instance_id", "azure:vm_id", "gcp:zone".
struct InstanceInformation {
  std::string InstanceID{};
  std::string Name{};
  std::string Provider{};  // "AWS", "Azure", "GCP", "IBM", "Other"; empty after an invalid provider
  std::optional<std::map<std::string, std::string>> Metadata{};  // absent: none found
  std::optional<machine::AzureInformation> AzureInfo{};         // absent: not an Azure record

  // Applies the non-empty overrides to AzureInfo and to the "azure:" metadata keys, creating
  // either when needed; with every override empty the record is left exactly as it is.
  void OverrideAzureData(const AzureCustomParameters& parameters);
};

// The record for `provider` ("AWS", "Azure", "GCP", "IBM", "Other", or "" to discover), and the
// lookup's error. After a failed lookup the record is empty with Provider "Other"; an unknown
// provider text gives the empty record and "invalid provider" (field "provider").
std::pair<InstanceInformation, errors::Err> GetInstanceInformation(const std::string& provider);

// The machine's host name from `hostname` with line feeds trimmed at both ends, else $HOSTNAME.
std::string VMName();

// How many metadata requests of this process got a reply (any status): what tells a metadata
// address where nothing answers from one where something answers that is no provider.
std::size_t MetadataReplies();

}  // namespace ks::vm
