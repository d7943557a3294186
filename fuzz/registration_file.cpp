// The agent's registration file /var/lib/amazon/ssm/registration, read as the run reads it
// after the agent has been stopped: an identifier, or an error that names the file.
#include "fuzz.h"
#include "ssmagent/ssmagent.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ScratchFile file(fuzz::Text(data, size));
  ssmagent::Options opts;
  opts.registrationFile = file.Path();
  auto id = ssmagent::getInstanceId(opts);
  if (!id) FUZZ_CHECK(!errors::Text(id.error()).empty());
  return 0;
}
