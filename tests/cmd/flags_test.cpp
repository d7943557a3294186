// The two flag value kinds.
#include <gtest/gtest.h>

#include "cmd/flags.h"

namespace ks::cmd {
namespace {

TEST(FlagVal, SetStoresAnyTextAndMarksGiven) {
  flagVal v;
  EXPECT_EQ(v.String(), "");
  EXPECT_FALSE(v.changed);
  EXPECT_EQ(v.Type(), "string");
  ASSERT_TRUE(v.Set(""));
  EXPECT_TRUE(v.changed);
  EXPECT_EQ(v.String(), "");
  ASSERT_TRUE(v.Set(" x=y "));
  EXPECT_EQ(v.val, " x=y ");
}

struct mapCase {
  std::string in;
  std::string want;  // String() after Set on an empty value, or "error:<key_pair>", or "unchanged"
};

TEST(FlagMapVal, Grammar) {
  const std::vector<mapCase> cases = {
      {"a=1", "a=1"},
      {"b=2,a=1", "a=1,b=2"},
      {"a=1,a=2", "a=2"},
      {"\"a=1,b=2\"", "a=1,b=2"},
      {"\"a=1", "a=1"},
      {"a=1\"", "a=1"},
      {"a=\"1\"", "a=\"1"},
      {"\"\"a=1\"\"", "\"a=1\""},
      {"a=", "a="},
      {"=x", "=x"},
      {"=", "="},
      {" a = b ", " a = b "},
      {"a b=1,a=2", "a b=1,a=2"},  // sorted as renderings, not as keys
      {"", "unchanged"},
      {"\"", "unchanged"},
      {"\"\"", "unchanged"},
      {"a=b=c", "error:a=b=c"},
      {"a", "error:a"},
      {"a=1,", "error:"},
      {",a=1", "error:"},
      {"a=1,,b=2", "error:"},
      {"a=1,b", "error:b"},
      {"\"a\"", "error:a"},
  };
  for (const auto& c : cases) {
    flagMapVal v;
    errors::Status st = v.Set(c.in);
    std::string got;
    if (!st) {
      auto rv = std::dynamic_pointer_cast<const errors::RVError>(st.error());
      ASSERT_NE(rv, nullptr) << c.in;
      EXPECT_EQ(rv->Text(), "invalid map format, should be \"a=b,c=d\" or a=b,c=d");
      ASSERT_EQ(rv->Causes().size(), 1u);
      ASSERT_TRUE(rv->Causes()[0].Fields.has_value());
      EXPECT_EQ(rv->Causes()[0].Fields->size(), 1u);
      got = "error:" + rv->Causes()[0].Fields->at("key_pair").get<std::string>();
      EXPECT_FALSE(v.val.has_value());
      EXPECT_FALSE(v.changed);
    } else if (!v.val) {
      got = "unchanged";
      EXPECT_FALSE(v.changed);
    } else {
      got = v.String();
      EXPECT_TRUE(v.changed);
    }
    EXPECT_EQ(got, c.want) << "input: " << c.in;
  }
}

TEST(FlagMapVal, OccurrencesReplaceNotMerge) {
  flagMapVal v;
  EXPECT_EQ(v.Type(), "map");
  EXPECT_EQ(v.String(), "");
  ASSERT_TRUE(v.Set("a=1,b=2"));
  ASSERT_TRUE(v.Set("c=3"));
  EXPECT_EQ(v.String(), "c=3");
  EXPECT_EQ(v.val->size(), 1u);

  // an empty value keeps the map but clears `changed`
  ASSERT_TRUE(v.Set("\"\""));
  EXPECT_FALSE(v.changed);
  EXPECT_EQ(v.String(), "c=3");

  // a refused value keeps both as they were
  ASSERT_TRUE(v.Set("d=4"));
  EXPECT_FALSE(v.Set("e=5,bad"));
  EXPECT_TRUE(v.changed);
  EXPECT_EQ(v.String(), "d=4");
}

}  // namespace
}  // namespace ks::cmd
