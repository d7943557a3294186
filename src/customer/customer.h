#pragma once
// The machine's hybrid configuration, the reply of GET /machine_config.
#include <string>

#include "activation/activation.h"
#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace ks::customer {

struct HybridConfiguration {
  std::string IamRole;                    // "iam_role"
  std::string ProxyIamRole;               // "proxy_iam_role"
  activation::Activation Activation;      // "activation" (embedded by value)

  bool operator==(const HybridConfiguration&) const = default;
};

// {"iam_role":...,"proxy_iam_role":...,"activation":{...}}
jsonutil::Json ToJSON(const HybridConfiguration& v);
// Reads the reply; a missing "activation" leaves its three texts empty.
errors::Status FromJSON(const jsonutil::Json& j, HybridConfiguration& out);
void Read(jsonutil::Reader& r, HybridConfiguration& out);

}  // namespace ks::customer
