/*
 * Converts the hybrid configuration to and from JSON, leaving the nested activation record to its
 * own namespace's functions.
 */
#include "customer/customer.h"

#include "metadata/metadata.h"

namespace ks::customer {

jsonutil::Json ToJSON(const HybridConfiguration& v) {
  jsonutil::Json j = jsonutil::Json::object();
  j["iam_role"] = v.IamRole;
  j["proxy_iam_role"] = v.ProxyIamRole;
  j["activation"] = activation::ToJSON(v.Activation);
  return j;
}

void Read(jsonutil::Reader& r, HybridConfiguration& out) {
  r.Text("iam_role", out.IamRole);
  r.Text("proxy_iam_role", out.ProxyIamRole);
  r.Record("activation", out.Activation, &activation::Read);
}

// Hands over `Read` to fill the record, so a new field has to be added there and in ToJSON.
errors::Status FromJSON(const jsonutil::Json& j, HybridConfiguration& out) {
  return metadata::ReadJSONRecord(j, "HybridConfiguration", out, &Read);
}

}  // namespace ks::customer
