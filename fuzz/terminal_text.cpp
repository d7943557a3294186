// Texts from outside (the service's reply message, error bodies) as they reach the terminal:
// nothing a terminal acts on survives (no C0 or C1 control character, no DEL, no invalid UTF-8),
// and an ordinary text passes unchanged.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/quote.h"
#include "fuzz.h"

using namespace ks;

namespace {

// The code points of `s` when it is well-formed UTF-8; nullopt otherwise.
std::optional<std::vector<std::uint32_t>> decode(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    std::uint32_t cp = n == 1 ? c : c & (0x7fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (d & 0x3fu);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool isControl(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string shown = cmd::inert(text);
  auto points = decode(shown);
  FUZZ_CHECK(points.has_value());
  for (std::uint32_t cp : *points) FUZZ_CHECK(!isControl(cp));
  if (auto original = decode(text)) {
    bool ordinary = true;
    for (std::uint32_t cp : *original) ordinary = ordinary && !isControl(cp);
    if (ordinary) FUZZ_CHECK(shown == text);
  }

  std::string quoted = cmd::quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  return 0;
}
