// Provider selection, the operator's Azure overrides and the machine's own host name.
#include <cstdlib>

#include "helpers/helpers.h"
#include "vm/internal.h"

namespace ks::vm {

// A record comes back even beside an error, so the caller can go on with it. Provider names are
// matched exactly, so "aws" is refused as invalid.
std::pair<InstanceInformation, errors::Err> GetInstanceInformation(const std::string& provider) {
  errors::Result<InstanceInformation> found;
  if (provider.empty()) {
    found = discoverInstanceInformation();
  } else if (provider == "AWS") {
    found = getAWSInstanceMetadata();
    if (!found) found = std::unexpected(errors::WithContext(found.error(), "getting AWS metadata"));
  } else if (provider == "Azure") {
    found = getAzureInstanceMetadata();
    if (!found) found = std::unexpected(errors::WithContext(found.error(), "getting Azure metadata"));
  } else if (provider == "GCP") {
    found = getGCPMetadata();
    if (!found) found = std::unexpected(errors::WithContext(found.error(), "getting GCP metadata"));
  } else if (provider == "IBM" || provider == "Other") {
    // No lookup exists for these two, so nothing is sent and only the provider's name is filled
    // in.
    return {InstanceInformation{.Provider = provider}, nullptr};
  } else {
    return {InstanceInformation{}, errors::New("invalid provider", errors::Fields{{"provider", provider}})};
  }

  // A failed lookup reports "Other" even when the operator named a provider, and the error tells
  // why.
  if (!found) return {InstanceInformation{.Provider = "Other"}, found.error()};
  return {std::move(*found), nullptr};
}

// Asks one provider after another and stops at the first success, so the later ones aren't
// contacted. Each failure is kept with its provider's name, and the combined error is given only
// when all three fail.
errors::Result<InstanceInformation> discoverInstanceInformation() {
  auto aws = getAWSInstanceMetadata();
  if (aws) return aws;
  errors::Err awsErr = errors::WithContext(aws.error(), "getting AWS metadata");

  auto azure = getAzureInstanceMetadata();
  if (azure) return azure;
  errors::Err azureErr = errors::WithContext(azure.error(), "getting Azure metadata");

  auto gcp = getGCPMetadata();
  if (gcp) return gcp;
  errors::Err gcpErr = errors::WithContext(gcp.error(), "getting GCP metadata");

  return std::unexpected(errors::ListToError({awsErr, azureErr, gcpErr}));
}

bool areAllParametersEmpty(const std::vector<std::string>& data) {
  for (const auto& d : data) {
    if (!d.empty()) return false;
  }
  return true;
}

void InstanceInformation::OverrideAzureData(const AzureCustomParameters& parameters) {
  // This has to precede the emplace calls: otherwise a machine without overrides would gain an
  // empty Azure record.
  if (areAllParametersEmpty({parameters.SubscriptionID, parameters.SubscriptionName, parameters.ResourceGroupName})) {
    return;
  }
  // Created only when absent, so values found by the lookup survive unless overridden below.
  if (!AzureInfo) AzureInfo.emplace();
  if (!Metadata) Metadata.emplace();

  struct change {
    // Refers to the caller's `parameters`, which outlive the loop. The member pointer lets one
    // loop body set three different fields.
    const std::string& value;
    std::optional<std::string> machine::AzureInformation::*field;
    const char* key;
  };
  for (const change& o : {
           change{parameters.SubscriptionID, &machine::AzureInformation::SubscriptionID, "azure:subscription_id"},
           change{parameters.SubscriptionName, &machine::AzureInformation::SubscriptionName,
                    "azure:subscription_name"},
           change{parameters.ResourceGroupName, &machine::AzureInformation::ResourceGroupName,
                    "azure:resource_group_name"},
       }) {
    // An empty override keeps the existing value. With only SubscriptionName "prod" given, that
    // field and "azure:subscription_name" become "prod" and the other two stay as they were.
    if (o.value.empty()) continue;
    (*AzureInfo).*o.field = o.value;
    (*Metadata)[o.key] = o.value;
  }
}

std::string VMName() {
  auto [out, err] = helpers::Command("hostname").Output();
  // When the command fails, the host name from the environment stands in.
  if (err) return helpers::env::Get(helpers::env::HostName);
  // Strips newlines at both ends: for "web-1\n", first is 0 and last is 4, so five characters
  // remain. Output of nothing but newlines gives "".
  auto first = out.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  auto last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1);
}

}  // namespace ks::vm
