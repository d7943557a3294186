#include <gtest/gtest.h>

#include <string>

#include "jsonutil/jsonutil.h"

namespace ks {
namespace {

// `{"iam_role": [[[ ... ]]], "activation": {}}` with the array nested `depth` levels deep.
std::string nestedDocument(std::size_t depth) {
  return R"({"iam_role": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "activation": {}})";
}

// A reply nested about 90,000 levels deep (180 KB) is an error, not a crash of the reader.
TEST(JsonParse, DeeplyNestedDocumentIsRefused) {
  EXPECT_FALSE(jsonutil::Parse(nestedDocument(90'000)).has_value());
}

}  // namespace
}  // namespace ks
