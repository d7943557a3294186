#include "jsonutil/jsonutil.h"

#include <algorithm>
#include <cctype>

namespace ks::jsonutil {

std::string Marshal(const Json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // <, > and & can only occur inside strings in JSON text, so a plain substitution is exact.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<Json> Parse(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() == name) return &it.value();
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), name)) return &it.value();
  return nullptr;
}

std::optional<std::string> StringMember(const Json& object, std::string_view name, bool& wrongType) {
  const Json* m = Member(object, name);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_string()) {
    wrongType = true;
    return std::nullopt;
  }
  return m->get<std::string>();
}

}  // namespace ks::jsonutil
