/*
 * Turns flag texts into stored values, a map text being cut first at commas and then each piece at
 * "=".
 */
#include "cmd/flags.h"

#include <algorithm>
#include <vector>

namespace ks::cmd {

namespace {

// Keeps empty pieces: "a=" gives "a" and "", and a text without `sep` gives one part. The count of
// two parts in flagMapVal::Set rests on this.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

errors::Status flagVal::Set(const std::string& text) {
  val = text;
  changed = true;
  return {};
}

errors::Status flagMapVal::Set(const std::string& text) {
  std::string rest = text;
  // Quotes that the shell passed on are not part of the value; each end is checked on its own.
  if (!rest.empty() && rest.front() == '"') rest.erase(0, 1);
  if (!rest.empty() && rest.back() == '"') rest.pop_back();
  if (rest.empty()) {
    changed = false;
    return {};
  }
  std::map<std::string, std::string> entries;
  for (const std::string& entry : split(rest, ',')) {
    std::vector<std::string> kv = split(entry, '=');
    // "a" gives one part and "a=b=c" three, so both fail; "a=b," fails on the empty entry after
    // its comma.
    if (kv.size() != 2) {
      return std::unexpected(errors::New("invalid map format, should be \"a=b,c=d\" or a=b,c=d",
                                         errors::Fields{{"key_pair", entry}}));
    }
    // A repeated key keeps its last value: "a=1,a=2" stores 2.
    entries.insert_or_assign(std::move(kv[0]), std::move(kv[1]));
  }
  val = std::move(entries);
  changed = true;
  return {};
}

std::string flagMapVal::String() const {
  if (!val) return "";
  std::vector<std::string> rendered;
  rendered.reserve(val->size());
  for (const auto& [k, v] : *val) rendered.push_back(k + "=" + v);
  // Map order goes by key alone and can differ: key "a" comes before "a!", but "a!=1" sorts before
  // "a=1".
  std::sort(rendered.begin(), rendered.end());
  std::string out;
  for (size_t i = 0; i < rendered.size(); ++i) {
    if (i) out += ",";
    out += rendered[i];
  }
  return out;
}

}  // namespace ks::cmd
