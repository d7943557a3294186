#pragma once
// JSON conventions shared by the log, the service records, the metadata documents and the
// agent's registration file. This is the only place that parses JSON text.
//
// Writing: compact, members in the order they were inserted (records insert in field order;
// maps are std::map and so insert in sorted key order), and <, > and & inside strings written
// as \u003c, \u003e and \u0026 so that the text can be embedded in HTML without change.
// Invalid UTF-8 is replaced by U+FFFD instead of failing.
//
// Parsing: one document, nothing but white space after it, at most MaxDepth levels of arrays
// and objects. Nothing throws; a failure is a text (see ParseDocument).
//
// Reading records from a parsed value: see jsonutil/reader.h.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ks::jsonutil {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a document may have. The documents this program
// reads nest a few levels; building and copying a value recurses once per level, so a bound
// keeps a hostile document (90,000 levels fit in 180 KB) from exhausting the stack.
inline constexpr std::size_t MaxDepth = 512;

// Compact text of `value` with <, > and & escaped.
std::string Marshal(const Json& value);

// Parses `text` as one JSON document. Never throws. The error texts:
//   "unexpected end of JSON input"                      text empty or only white space
//   "invalid JSON: parse error at line 1, column 3: …"  the parser's description, without the
//                                                       token it was reading (a reply may hold
//                                                       a credential there)
//   "invalid JSON: nested deeper than 512 levels"       more than MaxDepth levels
std::expected<Json, std::string> ParseDocument(std::string_view text);

// ParseDocument without the error text: nullopt when `text` is not one valid document.
std::optional<Json> Parse(std::string_view text);

// The member `name` of `object`: exact match first, else the first case-insensitive match.
// nullptr when `object` is not an object or has no such member.
const Json* Member(const Json& object, std::string_view name);

// The JSON kind of `v` in the words of the error texts: string, number, bool, array, object, null.
std::string_view Kind(const Json& v);

}  // namespace ks::jsonutil
