// Azure: the compute section of the Azure Instance Metadata Service, in one request.
#include "jsonutil/reader.h"
#include "vm/internal.h"

namespace ks::vm {

namespace {

constexpr std::string_view azurePath = "/metadata/instance";

// The query parameters, written in sorted key order: api-version=2021-02-01&format=json.
const std::map<std::string, std::string>& azureQuery() {
  // The map sorts its keys, so "api-version" is written first although it is listed second. Being
  // static, it is built once and the returned reference stays valid.
  static const std::map<std::string, std::string> q = {{"format", "json"}, {"api-version", "2021-02-01"}};
  return q;
}

std::string encodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // The separator goes in front of every pair but the first, so there is no leading or trailing
    // "&", and an empty map gives "".
    if (!out.empty()) out += '&';
    out += k + "=" + v;  // the fixed names and values need no escaping
  }
  return out;
}

// These overloads run from the innermost record outwards. Each later one passes `&read`, resolved
// by the type of the record it fills, so the overload for a nested record must be declared before
// the one that uses it.
void read(jsonutil::Reader& r, azureImageReference& out) { r.Text("offer", out.Offer); }

void read(jsonutil::Reader& r, azureStorageProfile& out) { r.Record("imageReference", out.ImageReference, &read); }

void read(jsonutil::Reader& r, azureCompute& out) {
  r.Text("location", out.Location);
  r.Text("name", out.Name);
  r.Text("osType", out.OsType);
  r.Text("resourceGroupName", out.ResourceGroupName);
  r.Text("resourceId", out.ResourceID);
  r.Text("subscriptionId", out.SubscriptionID);
  r.Text("vmId", out.VmID);
  r.Record("storageProfile", out.StorageProfile, &read);
}

void read(jsonutil::Reader& r, azureMetadata& out) { r.Record("compute", out.Compute, &read); }

}  // namespace

errors::Result<azureMetadata> decodeAzure(std::string_view body) {
  azureMetadata md;
  if (auto r = jsonutil::DecodeRecord(body, "azureMetadata", md, &read); !r) {
    return std::unexpected(errors::Plain(r.error()));
  }
  return md;
}

errors::Result<InstanceInformation> getAzureInstanceMetadata() {
  auto req = newRequest("GET", currentEndpoints().metadataURL + std::string(azurePath));
  if (!req) return std::unexpected(errors::WithContext(req.error(), "failed to create Azure request"));
  // Azure's metadata service turns away requests that lack this header.
  req->headers.push_back({"Metadata", "True"});
  // The query is added after newRequest has checked the URL, so that check covers only the address
  // and path; the query is built from fixed text.
  req->url += "?" + encodeQuery(azureQuery());

  auto body = sendRequest(*req);
  if (!body) return std::unexpected(errors::WithContext(body.error(), "failed to send request to Azure endpoint"));

  auto md = decodeAzure(*body);
  if (!md) return std::unexpected(errors::WithContext(md.error(), "failed to unmarshall metadata"));
  // A reference into `md`, which therefore has to outlive the uses below; the strings are copied
  // into `info`.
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
  // The compute record read here holds no subscription name, so that field stays absent until
  // OverrideAzureData supplies one. The subscription and resource group are set even when the
  // reply left them empty: they then hold "" and not nullopt.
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
