#include <gtest/gtest.h>

#include "cmd/quote.h"

namespace ks::cmd {
namespace {

TEST(Inert, ControlCharactersEscapedEverythingElseAsIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Machine registered successfully", "Machine registered successfully"},
      {"", ""},
      // ordinary texts keep their quotes, backslashes and non-ASCII letters
      {R"(item "x" at C:\path)", R"(item "x" at C:\path)"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0"},
      // what could move the cursor, clear or retitle a terminal, or overwrite a line
      {"\x1b[2J\x1b]0;owned\x07", R"(\x1b[2J\x1b]0;owned\x07)"},
      {"ok\rFAILED", R"(ok\rFAILED)"},
      {"two\nlines\tand tab", R"(two\nlines\tand tab)"},
      {std::string("nul\x00", 4) + "\x7f", R"(nul\x00\x7f)"},
      // C1 controls, 8-bit CSI among them
      {"\xc2\x9b" "31m", R"(\u009b31m)"},
      {"\xc2\x85", R"(\u0085)"},
      // invalid UTF-8, byte by byte
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xc3", R"(\xc3)"},
      {"\xe2\x82", R"(\xe2\x82)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // an encoded surrogate
      {"\xc0\x9b", R"(\xc0\x9b)"},          // an over-long ESC
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(inert(in), want) << want;
}

}  // namespace
}  // namespace ks::cmd
