// The main of every unit-test program. A test that skips itself did not check anything: the
// program then ends with status 77, which ctest shows as "Not Run" (not "Passed"), and, with
// KS_REQUIRE_ALL_TESTS=1 (what CI sets), with a failure that names the skipped tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool requireAllTests() {
  const char* v = std::getenv("KS_REQUIRE_ALL_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (rc != 0 || unit.skipped_test_count() == 0) return rc;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& t = *suite.GetTestInfo(j);
      if (t.result() != nullptr && t.result()->Skipped()) {
        std::fprintf(stderr, "not run: %s.%s\n", t.test_suite_name(), t.name());
      }
    }
  }
  if (requireAllTests()) {
    std::fprintf(stderr, "%d test(s) skipped themselves; with KS_REQUIRE_ALL_TESTS=1 a test that did not run fails\n",
                 unit.skipped_test_count());
    return 1;
  }
  return 77;
}
