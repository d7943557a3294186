#include "jsonutil/jsonutil.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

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

// Builds the value from the parser's events, stopping at the first array or object deeper than
// MaxDepth: once built, a value is copied and compared recursively. It keeps its own stack, so
// it does not recurse either.
//
// nlohmann's own builder finds an object's member by a linear search of the members before it
// (ordered_json keeps them in a vector), which makes an object of n members cost n² steps: a
// 1 MiB reply of 130,000 members took half a minute. Here each open object has an index of its
// member names, so a member costs log n. A repeated name keeps its first place and takes the
// last value, as before.
class depthLimitedBuilder {
 public:
  explicit depthLimitedBuilder(Json& result) : root_(result) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(v) != nullptr; }
  bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool key(Json::string_t& name) {
    Frame& f = stack_.back();
    auto& members = f.value->get_ref<Json::object_t&>();
    auto [at, fresh] = f.index.try_emplace(name, members.size());
    if (fresh) members.emplace_back(std::move(name), nullptr);
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }
  bool start_object(std::size_t /*n*/) { return open(Json::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*n*/) { return open(Json::value_t::array); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& token, const Exception& ex) {
    error_ = "invalid JSON: " + describe(ex, token);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::map<std::string, std::size_t, std::less<>> index;  // an object's member names and places
  };

  // Stores `v` where the document has it: the root, the next element of the open array, or the
  // member whose name was just read.
  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back().value;
    if (top->is_array()) {
      auto& elements = top->get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= MaxDepth) {
      error_ = "invalid JSON: nested deeper than " + std::to_string(MaxDepth) + " levels";
      return false;
    }
    // A value's place stays put while it is open: only the innermost open value grows.
    stack_.push_back(Frame{put(type), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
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
