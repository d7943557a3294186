/*
 * Reads a signed 64-bit integer from JSON text or an attribute-value record, and writes it back as
 * a plain number. Both readers share one strict decimal parser, add the offending input to its
 * error, and assign Value only on success, so a failed read keeps the old number.
 */
#include <charconv>

#include "client/client.h"

namespace ks::client {

namespace {

// A signed 64-bit decimal with an optional sign; the error names the text and the reason.
errors::Result<std::int64_t> parseInt(std::string_view s) {
  std::string quoted;
  quoted.reserve(s.size() + 2);
  quoted.append(1, '"').append(s).append(1, '"');
  auto invalid = [&] { return std::unexpected(errors::Plain("parsing integer " + quoted + ": invalid syntax")); };
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  // Refuses empty text and a lone sign. The digit loop below then stops a second sign, spaces,
  // "1.5" and "1e3".
  if (d.empty()) return invalid();
  for (char c : d)
    if (c < '0' || c > '9') return invalid();
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude, 10);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  // from_chars reports only what overflows 64 unsigned bits; the limit catches the rest.
  // 9223372036854775808 passes after '-' but is out of range without it.
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return std::unexpected(errors::Plain("parsing integer " + quoted + ": value out of range"));
  if (ec != std::errc() || end != d.data() + d.size()) return invalid();
  // Negated while still unsigned, because a magnitude of 2^63 has no positive int64 form.
  if (negative) return static_cast<std::int64_t>(~magnitude + 1);
  return static_cast<std::int64_t>(magnitude);
}

Json attributeJSON(const AttributeValue& av) {
  Json j = Json::object();
  if (av.N) j["N"] = *av.N;
  if (av.S) j["S"] = *av.S;
  return j;
}

}  // namespace

std::string SmartInt::MarshalJSON() const { return std::to_string(Value); }

errors::Status SmartInt::UnmarshalJSON(std::string_view raw) {
  std::string_view s = raw;
  // Strips one pair of quotes and decodes no escapes; `""` becomes empty and is refused.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  auto v = parseInt(s);
  if (!v)
    return std::unexpected(errors::WithContext(v.error(), "Failed to parse SmartInt",
                                               errors::Fields{{"raw_value", std::string(raw)}}));
  Value = *v;
  return {};
}

errors::Status SmartInt::UnmarshalDynamoDBAttributeValue(const AttributeValue& av) {
  // N wins whenever present: if it fails to parse, S is not tried.
  const std::optional<std::string>& text = av.N ? av.N : av.S;
  if (!text)
    return std::unexpected(
        errors::New("Invalid attribute value, must be S or N", errors::Fields{{"attribute_value", attributeJSON(av)}}));
  auto v = parseInt(*text);
  if (!v)
    return std::unexpected(errors::WithContext(v.error(), "Invalid numeric value",
                                               errors::Fields{{"attribute_value", attributeJSON(av)}}));
  Value = *v;
  return {};
}

Json ToJSON(const SmartInt& v) { return Json(v.Value); }

// Dumping restores the quotes of a JSON string, so "42" and 42 both read as 42, while 5.0 dumps
// with its point and is refused.
errors::Status FromJSON(const Json& j, SmartInt& out) { return out.UnmarshalJSON(j.dump()); }

}  // namespace ks::client
