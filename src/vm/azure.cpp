// Azure: the compute section of the Azure Instance Metadata Service, in one request.
#include "vm/decode.h"
#include "vm/internal.h"

namespace ks::vm {

namespace {

constexpr std::string_view azurePath = "/metadata/instance";

// The query parameters, written in sorted key order: api-version=2021-02-01&format=json.
const std::map<std::string, std::string>& azureQuery() {
  static const std::map<std::string, std::string> q = {{"format", "json"}, {"api-version", "2021-02-01"}};
  return q;
}

std::string encodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;  // the fixed names and values need no escaping
  }
  return out;
}

errors::Result<azureMetadata> decodeAzure(const std::string& body) {
  azureMetadata md;
  decode::Json holder;
  auto doc = decode::document(body, holder);
  if (!doc) return std::unexpected(doc.error());
  if (*doc == nullptr) return md;

  auto compute = decode::object(**doc, "compute", "compute");
  if (!compute) return std::unexpected(compute.error());
  auto& c = md.Compute;
  for (auto [name, field] : {std::pair{"location", &c.Location}, std::pair{"name", &c.Name},
                             std::pair{"osType", &c.OsType}, std::pair{"resourceGroupName", &c.ResourceGroupName},
                             std::pair{"resourceId", &c.ResourceID}, std::pair{"subscriptionId", &c.SubscriptionID},
                             std::pair{"vmId", &c.VmID}}) {
    if (auto st = decode::text(*compute, name, std::string("compute.") + name, *field); !st) {
      return std::unexpected(st.error());
    }
  }
  if (*compute == nullptr) return md;

  auto storage = decode::object(**compute, "storageProfile", "compute.storageProfile");
  if (!storage) return std::unexpected(storage.error());
  if (*storage == nullptr) return md;
  auto image = decode::object(**storage, "imageReference", "compute.storageProfile.imageReference");
  if (!image) return std::unexpected(image.error());
  if (auto st = decode::text(*image, "offer", "compute.storageProfile.imageReference.offer",
                             c.StorageProfile.ImageReference.Offer);
      !st) {
    return std::unexpected(st.error());
  }
  return md;
}

}  // namespace

errors::Result<InstanceInformation> getAzureInstanceMetadata() {
  auto req = newRequest("GET", currentEndpoints().metadataURL + std::string(azurePath));
  if (!req) return std::unexpected(errors::WithContext(req.error(), "failed to create Azure request"));
  req->headers.push_back({"Metadata", "True"});
  req->url += "?" + encodeQuery(azureQuery());

  auto body = sendRequest(*req);
  if (!body) return std::unexpected(errors::WithContext(body.error(), "failed to send request to Azure endpoint"));

  auto md = decodeAzure(*body);
  if (!md) return std::unexpected(errors::WithContext(md.error(), "failed to unmarshall metadata"));
  const auto& c = md->Compute;

  InstanceInformation info;
  info.InstanceID = c.VmID;
  info.Name = c.Name;
  info.Provider = "Azure";
  info.Metadata = std::map<std::string, std::string>{
      {"azure:location", c.Location},
      {"azure:name", c.Name},
      {"azure:os_type", c.OsType},
      {"azure:resource_group_name", c.ResourceGroupName},
      {"azure:resource_id", c.ResourceID},
      {"azure:subscription_id", c.SubscriptionID},
      {"azure:vm_id", c.VmID},
      {"azure:distribution", c.StorageProfile.ImageReference.Offer},
  };
  info.AzureInfo = machine::AzureInformation{
      .Name = c.Name,
      .SubscriptionID = c.SubscriptionID,
      .SubscriptionName = std::nullopt,
      .ResourceGroupName = c.ResourceGroupName,
      .InstanceID = c.VmID,
  };
  return info;
}

}  // namespace ks::vm
