// The command line (arguments cut at NUL bytes) and the --metadata map syntax "k=v,k2=v2".
#include "cmd/cmd.h"
#include "cmd/flags.h"
#include "fuzz.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  {
    cmd::flags f;
    cmd::parsedArgs parsed;
    (void)cmd::parseArgs(fuzz::Split(text), /*withVersion=*/true, f, parsed);
  }
  {
    cmd::flagMapVal map;
    if (map.Set(std::string(text)) && map.val) {
      for (const auto& [k, value] : *map.val) FUZZ_CHECK(k.find(',') == std::string::npos);
      (void)map.String();
    }
  }
  return 0;
}
