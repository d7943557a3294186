// The output of `systemctl show -p ActiveState -p LoadState`, which decides the agent's state
// when it is not a snap.
#include "fuzz.h"
#include "ssmagent/ssmagent.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> props{"ActiveState", "LoadState"};
  auto values = ssmagent::parseSystemctlShow(fuzz::Text(data, size), props);
  if (!values) return 0;
  for (const auto& p : props) FUZZ_CHECK(values->contains(p));
  // Every name and value is one line's, split at its first "=".
  for (const auto& [name, value] : *values) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of("=\n") == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
  }
  return 0;
}
