// A reply of the service as the client decodes it: the configuration (GET /machine_config)
// and the registration reply (POST /register_machine). A decoded configuration writes back to
// JSON that decodes to the same record. The same bytes as an error body quoted in an error:
// whole when short, else a prefix within the limit that ends on a UTF-8 sequence's start.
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

  std::string quoted = client::quoteBody(body);
  if (body.size() <= client::kQuotedBodyLimit) {
    FUZZ_CHECK(quoted == body);
  } else {
    std::size_t kept = quoted.rfind("… (cut after ");
    FUZZ_CHECK(kept != std::string::npos && kept <= client::kQuotedBodyLimit && kept + 3 >= client::kQuotedBodyLimit);
    FUZZ_CHECK(body.starts_with(std::string_view(quoted).substr(0, kept)));
    FUZZ_CHECK(quoted.ends_with("… (cut after " + std::to_string(kept) + " bytes)"));
    // Cut before a continuation byte only when three of them precede it (no sequence is longer).
    if ((static_cast<unsigned char>(body[kept]) & 0xC0) == 0x80) {
      for (std::size_t k = 1; k <= 3; ++k) FUZZ_CHECK((static_cast<unsigned char>(body[kept + k]) & 0xC0) == 0x80);
    }
  }
  return 0;
}
