#pragma once
// Metadata entries of the machine registration.
#include <map>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "jsonutil/reader.h"

namespace ks::metadata {

// One metadata entry: {"key": ..., "value": ...}; both texts are always written.
struct KeyValuePair {
  std::string Key;    // "key"
  std::string Value;  // "value"

  bool operator==(const KeyValuePair&) const = default;
};

// One KeyValuePair per entry of `x`, in the map's iteration order (which carries no meaning).
std::vector<KeyValuePair> ConvertMapToKeyValuePair(const std::map<std::string, std::string>& x);

// JSON writing and reading (the rules of jsonutil/reader.h).
jsonutil::Json ToJSON(const KeyValuePair& v);
errors::Status FromJSON(const jsonutil::Json& j, KeyValuePair& out);
void Read(jsonutil::Reader& r, KeyValuePair& out);

// The FromJSON of every service record: reads `out` from `j` with `read` as the record named
// `record`; the first error as an error value.
template <class T>
errors::Status ReadJSONRecord(const jsonutil::Json& j, std::string_view record, T& out,
                              void (*read)(jsonutil::Reader&, T&)) {
  if (auto r = jsonutil::ReadRecord(j, record, out, read); !r) return std::unexpected(errors::Plain(r.error()));
  return {};
}

}  // namespace ks::metadata
