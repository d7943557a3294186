/*
 * Checks picking the first non-empty string and merging optional string maps, including which
 * argument is changed and when the result holds no map.
 */
#include <gtest/gtest.h>

#include "types/types.h"

namespace ks::types {
namespace {

TEST(GetNonEmptyString, FirstNonEmptyWins) {
  EXPECT_EQ(GetNonEmptyString({"", "b", "c"}), "b");
  EXPECT_EQ(GetNonEmptyString({"a", "b"}), "a");
  EXPECT_EQ(GetNonEmptyString({"", ""}), "");
  EXPECT_EQ(GetNonEmptyString({}), "");
}

// The shared key aws:region takes "mine" over "eu-west-1"; keys present in one map survive.
TEST(MergeMaps, SecondMapWinsAndFirstChangesInPlace) {
  StringMap discovered = std::map<std::string, std::string>{{"aws:region", "eu-west-1"}, {"aws:name", "h"}};
  StringMap operatorMap = std::map<std::string, std::string>{{"aws:region", "mine"}, {"team", "ops"}};
  StringMap merged = MergeMaps(discovered, operatorMap);
  std::map<std::string, std::string> want{{"aws:region", "mine"}, {"aws:name", "h"}, {"team", "ops"}};
  EXPECT_EQ(*merged, want);
  EXPECT_EQ(*discovered, want);  // changed in place
}

TEST(MergeMaps, EmptyFirstMapGivesSecondUnchanged) {
  StringMap none;
  StringMap empty = std::map<std::string, std::string>{};
  StringMap absent;
  EXPECT_FALSE(MergeMaps(none, absent).has_value());
  // An empty first map counts like an absent one: without a second map the result has no value,
  // not an empty map.
  EXPECT_FALSE(MergeMaps(empty, absent).has_value());
  StringMap op = std::map<std::string, std::string>{{"k", "v"}};
  EXPECT_EQ(MergeMaps(none, op), op);
}

}  // namespace
}  // namespace ks::types
