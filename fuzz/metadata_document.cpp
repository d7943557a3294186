// The cloud metadata replies: the AWS identity document, the Azure instance document and the
// GCP property values (of which only the last path segment of some is kept).
#include "fuzz.h"
#include "vm/internal.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::Text(data, size);
  auto aws = vm::decodeAWS(body);
  if (!aws) FUZZ_CHECK(!errors::Text(aws.error()).empty());
  auto azure = vm::decodeAzure(body);
  if (!azure) FUZZ_CHECK(!errors::Text(azure.error()).empty());
  std::string last = vm::trimPrefix(body);
  FUZZ_CHECK(last.find('/') == std::string::npos);
  FUZZ_CHECK(body.ends_with(last));
  return 0;
}
