/*
 * Turns a string map into a list of entries and moves single entries to and from JSON, with Read
 * as the step that FromJSON hands to ReadJSONRecord.
 */
#include "metadata/metadata.h"

namespace ks::metadata {

using Json = jsonutil::Json;

std::vector<KeyValuePair> ConvertMapToKeyValuePair(const std::map<std::string, std::string>& x) {
  std::vector<KeyValuePair> out;
  out.reserve(x.size());
  // std::map iterates in key order, so keys inserted as b, a come out as a, b.
  for (const auto& [k, v] : x) out.push_back(KeyValuePair{k, v});
  return out;
}

Json ToJSON(const KeyValuePair& v) {
  Json j = Json::object();
  j["key"] = v.Key;
  j["value"] = v.Value;
  return j;
}

void Read(jsonutil::Reader& r, KeyValuePair& out) {
  r.Text("key", out.Key);
  r.Text("value", out.Value);
}

errors::Status FromJSON(const Json& j, KeyValuePair& out) { return ReadJSONRecord(j, "KeyValuePair", out, &Read); }

}  // namespace ks::metadata
