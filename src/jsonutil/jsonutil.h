#pragma once
// JSON conventions shared by the log and the service records.
//
// Writing: compact, members in the order they were inserted (records insert in field order;
// maps are std::map and so insert in sorted key order), and <, > and & inside strings written
// as \u003c, \u003e and \u0026 so that the text can be embedded in HTML without change.
// Invalid UTF-8 is replaced by U+FFFD instead of failing.
//
// Reading: a member is found by its exact name first, else by a name that differs only in
// letter case; unknown members are ignored.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ks::jsonutil {

using Json = nlohmann::ordered_json;

// Compact text of `value` with <, > and & escaped.
std::string Marshal(const Json& value);

// Parses `text`; nullopt when it is not valid JSON. Never throws.
std::optional<Json> Parse(std::string_view text);

// The member `name` of `object`: exact match first, else the first case-insensitive match.
// nullptr when `object` is not an object or has no such member.
const Json* Member(const Json& object, std::string_view name);

// Reads an optional text member: absent or null gives nullopt; a non-string value sets
// `wrongType` and gives nullopt.
std::optional<std::string> StringMember(const Json& object, std::string_view name, bool& wrongType);

}  // namespace ks::jsonutil
