// GCP: five single properties of the GCP metadata server, one request each.
#include <mutex>

#include "vm/internal.h"

namespace ks::vm {

std::shared_ptr<const gcpPropertyGetter> propertyGetter;

namespace {

std::mutex propertyGetterMu;  // guards the assignment and the copy of propertyGetter

struct gcpProperty {
  std::string_view key;
  std::string_view path;
  bool lastSegmentOnly;
};

// The properties, in the order they are asked for.
constexpr gcpProperty gcpProperties[] = {
    {"gcp:project_id", "project/project-id", false},
    {"gcp:instance_id", "instance/id", false},
    {"gcp:name", "instance/name", false},
    {"gcp:image", "instance/image", true},
    {"gcp:zone", "instance/zone", true},
};

}  // namespace

errors::Result<std::string> httpGCPPropertyGetter::getGCPVMProperty(const std::string& property) const {
  errors::Fields fields{{"property", property}};
  auto req = newRequest("GET", currentEndpoints().gcpURL + "/computeMetadata/v1/" + property);
  if (!req) return std::unexpected(errors::WithContext(req.error(), "failed to create GCP request", fields));
  req->headers.push_back({"Metadata-Flavor", "Google"});
  auto body = sendRequest(*req);
  if (!body) return std::unexpected(errors::WithContext(body.error(), "failed to send request to GCP endpoint", fields));
  return body;
}

std::string trimPrefix(std::string_view value) {
  auto slash = value.rfind('/');
  return std::string(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

errors::Result<InstanceInformation> getGCPMetadata() {
  std::map<std::string, std::string> metadata;

  std::shared_ptr<const gcpPropertyGetter> getter;
  {
    std::lock_guard lock(propertyGetterMu);
    propertyGetter = std::make_shared<httpGCPPropertyGetter>();
    getter = propertyGetter;
  }

  for (const auto& p : gcpProperties) {
    auto value = getter->getGCPVMProperty(std::string(p.path));
    if (!value) return std::unexpected(value.error());
    if (value->empty()) continue;
    metadata[std::string(p.key)] = p.lastSegmentOnly ? trimPrefix(*value) : std::move(*value);
  }

  // GCP's instance id is a number. A page that answers every address (a firewall's or a captive
  // portal's, reached through a DNS search domain) is no GCP record.
  if (auto it = metadata.find("gcp:instance_id"); it != metadata.end()) {
    for (char c : it->second)
      if (c < '0' || c > '9')
        return std::unexpected(
            errors::New("the GCP metadata server's instance id is not a number: this is not GCP's metadata server"));
  }

  InstanceInformation info;
  if (auto it = metadata.find("gcp:instance_id"); it != metadata.end()) info.InstanceID = it->second;
  if (auto it = metadata.find("gcp:name"); it != metadata.end()) info.Name = it->second;
  info.Provider = "GCP";
  info.Metadata = std::move(metadata);
  return info;
}

}  // namespace ks::vm
