#include "activation/activation.h"

#include "metadata/metadata.h"

namespace ks::activation {

jsonutil::Json ToJSON(const Activation& v) {
  jsonutil::Json j = jsonutil::Json::object();
  j["id"] = v.ID;
  j["code"] = v.Code;
  j["region"] = v.Region;
  return j;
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
