#pragma once
// Shared pieces of the fuzz targets: each target is one LLVMFuzzerTestOneInput over a parser
// of outside input, which must never crash, hang or trip a sanitizer, and whose stated
// properties (FUZZ_CHECK) must hold for every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Aborts (which libFuzzer reports with the input) when a property does not hold.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace ks::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: an argument vector, or several values at once.
inline std::vector<std::string> Split(std::string_view text, std::size_t atMost = 64) {
  std::vector<std::string> out;
  while (out.size() + 1 < atMost) {
    auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.emplace_back(text);
  return out;
}

}  // namespace ks::fuzz
