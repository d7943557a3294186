/*
 * Picks the first filled text from a list and overlays optional maps, handing back the second when
 * the first has no entries.
 */
#include "types/types.h"

namespace ks::types {

std::string GetNonEmptyString(const std::vector<std::string>& data) {
  for (const auto& s : data)
    if (!s.empty()) return s;
  return "";
}

StringMap MergeMaps(StringMap& map1, const StringMap& map2) {
  if (!map1 || map1->empty()) return map2;
  if (map2)
    for (const auto& [k, v] : *map2) (*map1)[k] = v;
  return map1;
}

}  // namespace ks::types
