// The output of `snap info`, which decides whether the agent is a snap and whether it runs.
#include "fuzz.h"
#include "ssmagent/ssmagent.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto status = ssmagent::parseSnapInfo(fuzz::Text(data, size))) {
    // A running service names "active" among its words, so the status must hold it.
    if (ssmagent::snapStatusActive(*status)) FUZZ_CHECK(status->find("active") != std::string::npos);
  }
  return 0;
}
