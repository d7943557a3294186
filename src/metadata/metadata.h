#pragma once
// Metadata entries of the machine registration.
#include <map>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace ks::metadata {

// One metadata entry: {"key": ..., "value": ...}; both texts are always written.
struct KeyValuePair {
  std::string Key;    // "key"
  std::string Value;  // "value"

  bool operator==(const KeyValuePair&) const = default;
};

// One KeyValuePair per entry of `x`, in the map's iteration order (which carries no meaning).
std::vector<KeyValuePair> ConvertMapToKeyValuePair(const std::map<std::string, std::string>& x);

// JSON writing and reading (exact member name first, else case-insensitive;
// unknown members ignored; a wrong type is an error).
jsonutil::Json ToJSON(const KeyValuePair& v);
errors::Status FromJSON(const jsonutil::Json& j, KeyValuePair& out);
// FromJSON for a record read as a member of another one; `path` names it in error texts.
errors::Status ReadJSON(const jsonutil::Json& j, KeyValuePair& out, const std::string& path);

}  // namespace ks::metadata
