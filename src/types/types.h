#pragma once
// Small helpers for choosing values during the enrolment.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ks::types {

// The first non-empty text of `data`, or "" when every one is empty.
std::string GetNonEmptyString(const std::vector<std::string>& data);

using StringMap = std::optional<std::map<std::string, std::string>>;

// Merges `map2` over `map1`: entries of map2 win on a shared key. When map1 has no entries the
// result is map2 itself (absent if it was absent); otherwise map1, changed in place.
StringMap MergeMaps(StringMap& map1, const StringMap& map2);

}  // namespace ks::types
