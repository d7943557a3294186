// Header checks: a header that passes has a name and a value without CR, LF or NUL;
// the error never holds the value.
#include "fuzz.h"
#include "http/http.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = fuzz::Split(fuzz::Text(data, size), 2);
  v.resize(2);
  http::Header h{v[0], v[1]};
  errors::Err err = http::CheckHeader(h);
  bool clean = v[1].find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (!err) {
    FUZZ_CHECK(clean);
    FUZZ_CHECK(!v[0].empty() && v[0].find_first_of(std::string_view(":\r\n \0", 5)) == std::string::npos);
  } else if (v[1].size() >= 12 && v[0].find(v[1]) == std::string::npos) {
    FUZZ_CHECK(errors::Text(err).find(v[1]) == std::string::npos);
  }
  return 0;
}
