#pragma once
// The Amazon SSM agent activation handed out by the service.
#include <string>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace ks::activation {

struct Activation {
  std::string ID;      // "id"
  std::string Code;    // "code": a credential, never logged
  std::string Region;  // "region"

  bool operator==(const Activation&) const = default;
};

// {"id":...,"code":...,"region":...}: the three texts always written, in this order.
jsonutil::Json ToJSON(const Activation& v);
// Reads (exact name, else case-insensitive; unknown members ignored; wrong type: error).
errors::Status FromJSON(const jsonutil::Json& j, Activation& out);
errors::Status ReadJSON(const jsonutil::Json& j, Activation& out, const std::string& path);

}  // namespace ks::activation
