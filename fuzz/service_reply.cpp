// A reply of the service as the client decodes it: the configuration (GET /machine_config)
// and the registration reply (POST /register_machine). A decoded configuration writes back to
// JSON that decodes to the same record.
#include "api/api.h"
#include "client/client.h"
#include "customer/customer.h"
#include "fuzz.h"
#include "machine/machine.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::Text(data, size);

  customer::HybridConfiguration config;
  if (auto s = client::decodeResponse(body, client::Into(config)); s) {
    customer::HybridConfiguration back;
    auto again = jsonutil::ParseDocument(jsonutil::Marshal(customer::ToJSON(config)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(customer::FromJSON(*again, back).has_value());
    // Invalid UTF-8 is written as U+FFFD, so only valid texts survive unchanged.
    if (jsonutil::Marshal(customer::ToJSON(config)).find("\xEF\xBF\xBD") == std::string::npos)
      FUZZ_CHECK(back == config);
  } else {
    FUZZ_CHECK(errors::Text(s.error()).starts_with("decode error: "));
  }

  api::registerMachineResponse reply;
  (void)client::decodeResponse(body, client::Into(reply));

  machine::MachineAddRequest request;
  (void)client::decodeResponse(body, client::Into(request));
  return 0;
}
