#include "customer/customer.h"

#include "metadata/record_json.h"

namespace ks::customer {

jsonutil::Json ToJSON(const HybridConfiguration& v) {
  jsonutil::Json j = jsonutil::Json::object();
  j["iam_role"] = v.IamRole;
  j["proxy_iam_role"] = v.ProxyIamRole;
  j["activation"] = activation::ToJSON(v.Activation);
  return j;
}

errors::Status ReadJSON(const jsonutil::Json& j, HybridConfiguration& out, const std::string& path) {
  metadata::RecordReader r(j, "HybridConfiguration", path);
  r.Text("iam_role", out.IamRole);
  r.Text("proxy_iam_role", out.ProxyIamRole);
  r.Record("activation", out.Activation, &activation::ReadJSON);
  return r.Done();
}

errors::Status FromJSON(const jsonutil::Json& j, HybridConfiguration& out) { return ReadJSON(j, out, ""); }

}  // namespace ks::customer
