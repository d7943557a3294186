#include "metadata/metadata.h"

#include "metadata/record_json.h"

namespace ks::metadata {

std::vector<KeyValuePair> ConvertMapToKeyValuePair(const std::map<std::string, std::string>& x) {
  std::vector<KeyValuePair> out;
  out.reserve(x.size());
  for (const auto& [k, v] : x) out.push_back(KeyValuePair{k, v});
  return out;
}

Json ToJSON(const KeyValuePair& v) {
  Json j = Json::object();
  j["key"] = v.Key;
  j["value"] = v.Value;
  return j;
}

errors::Status ReadJSON(const Json& j, KeyValuePair& out, const std::string& path) {
  RecordReader r(j, "KeyValuePair", path);
  r.Text("key", out.Key);
  r.Text("value", out.Value);
  return r.Done();
}

errors::Status FromJSON(const Json& j, KeyValuePair& out) { return ReadJSON(j, out, ""); }

}  // namespace ks::metadata
