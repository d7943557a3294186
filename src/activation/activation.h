#pragma once
// The Amazon SSM agent activation handed out by the service.
#include <string>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "jsonutil/reader.h"

namespace ks::activation {

struct Activation {
  std::string ID;      // "id"
  std::string Code;    // "code": a credential, never logged
  std::string Region;  // "region"

  bool operator==(const Activation&) const = default;
};

// Whether the activation can be handed to the agent's registration command: each of its texts
// is passed as a program argument, which ends at a NUL byte, so a text holding one would register
// the agent with a shortened value while the service is told the whole. The error names the
// member ("The activation code from the service contains a NUL byte, which is not allowed"),
// never its value.
errors::Status Validate(const Activation& v);

// {"id":...,"code":...,"region":...}: the three texts always written, in this order.
jsonutil::Json ToJSON(const Activation& v);
// Reads (the rules of jsonutil/reader.h).
errors::Status FromJSON(const jsonutil::Json& j, Activation& out);
void Read(jsonutil::Reader& r, Activation& out);

}  // namespace ks::activation
