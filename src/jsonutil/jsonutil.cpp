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

namespace {

// The parser's own description of a failure, without its "[json.exception.…] " tag and without
// the token it was reading: that token is a piece of the input, and the input may hold a
// credential (the activation code of a configuration reply).
std::string describe(const nlohmann::detail::exception& ex, const std::string& token) {
  std::string what = ex.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  for (const std::string& quoted : {"; last read: '" + token + "'", " '" + token + "'"}) {
    if (size_t at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
  }
  return what;
}

// Builds the value through nlohmann's own DOM builder (which keeps its own stack and so does
// not recurse), stopping at the first array or object deeper than MaxDepth: once built, a value
// is copied and compared recursively, and ordered_json copies members whenever an object grows.
class depthLimitedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  explicit depthLimitedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& token, const Exception& ex) {
    error_ = "invalid JSON: " + describe(ex, token);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= MaxDepth) return true;
    error_ = "invalid JSON: nested deeper than " + std::to_string(MaxDepth) + " levels";
    return false;
  }

  Dom dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::expected<Json, std::string> ParseDocument(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), isJSONSpace)) return std::unexpected("unexpected end of JSON input");
  Json result;
  depthLimitedBuilder builder(result);
  if (!Json::sax_parse(text.begin(), text.end(), &builder) || !builder.error().empty()) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return result;
}

std::optional<Json> Parse(std::string_view text) {
  auto parsed = ParseDocument(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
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

std::string_view Kind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace ks::jsonutil
