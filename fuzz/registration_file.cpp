// The agent's registration file /var/lib/amazon/ssm/registration, read as the run reads it
// after the agent has been stopped: an identifier, none, or an error.
#include "fuzz.h"
#include "ssmagent/ssmagent.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto id = ssmagent::parseRegistration(fuzz::Text(data, size));
  if (!id) FUZZ_CHECK(!errors::Text(id.error()).empty());
  return 0;
}
