#include "activation/activation.h"

#include "metadata/record_json.h"

namespace ks::activation {

jsonutil::Json ToJSON(const Activation& v) {
  jsonutil::Json j = jsonutil::Json::object();
  j["id"] = v.ID;
  j["code"] = v.Code;
  j["region"] = v.Region;
  return j;
}

errors::Status ReadJSON(const jsonutil::Json& j, Activation& out, const std::string& path) {
  metadata::RecordReader r(j, "Activation", path);
  r.Text("id", out.ID);
  r.Text("code", out.Code);
  r.Text("region", out.Region);
  return r.Done();
}

errors::Status FromJSON(const jsonutil::Json& j, Activation& out) { return ReadJSON(j, out, ""); }

}  // namespace ks::activation
