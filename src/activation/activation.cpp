/*
 * Converts the agent activation to and from JSON and checks its texts for NUL bytes. FromJSON
 * hands Read to the record reader and does not call Validate, so a caller has to run that check
 * separately.
 */
#include "activation/activation.h"

#include <fmt/format.h>

#include "metadata/metadata.h"

namespace ks::activation {

jsonutil::Json ToJSON(const Activation& v) {
  jsonutil::Json j = jsonutil::Json::object();
  j["id"] = v.ID;
  j["code"] = v.Code;
  j["region"] = v.Region;
  return j;
}

errors::Status Validate(const Activation& v) {
  // Stops at the first bad member in this order: with NUL bytes in both region and code, the error
  // names region. Empty texts pass.
  for (const auto& [member, value] : {std::pair<const char*, const std::string*>{"id", &v.ID},
                                      {"region", &v.Region},
                                      {"code", &v.Code}}) {
    if (value->find('\0') != std::string::npos) {
      return std::unexpected(errors::New(
          fmt::format("The activation {} from the service contains a NUL byte, which is not allowed", member),
          errors::Fields{{"member", std::string(member)}}));
    }
  }
  return {};
}

void Read(jsonutil::Reader& r, Activation& out) {
  r.Text("id", out.ID);
  r.Text("code", out.Code);
  r.Text("region", out.Region);
}

errors::Status FromJSON(const jsonutil::Json& j, Activation& out) {
  return metadata::ReadJSONRecord(j, "Activation", out, &Read);
}

}  // namespace ks::activation
