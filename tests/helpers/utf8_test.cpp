#include <gtest/gtest.h>

#include <string>

#include "helpers/utf8.h"

namespace ks::helpers::utf8 {
namespace {

TEST(UTF8, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},    // 2, 3 and 4 bytes
      {std::string("nul\0inside", 10), true},                 // NUL is a code point
      {"\xF4\x8F\xBF\xBF", true},                             // U+10FFFF, the last one
      {"\xC0\xAF", false},                                    // overlong "/"
      {"\xE0\x80\xAF", false},                                // overlong, 3 bytes
      {"\xED\xA0\x80", false},                                // a surrogate
      {"\xF4\x90\x80\x80", false},                            // past U+10FFFF
      {"\xE2\x82", false},                                    // cut short
      {"\x80", false},                                        // a lone continuation byte
      {"\xC3\x28", false},                                    // not followed by a continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << testing::PrintToString(c.text);

  auto euro = DecodeRune("a\xE2\x82\xAC", 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->first, U'\u20AC');
  EXPECT_EQ(euro->second, 3u);
}

}  // namespace
}  // namespace ks::helpers::utf8
