/*
 * Strict UTF-8 decoding, one code point at a time; validation steps through a string by the
 * decoded lengths.
 */
#include "helpers/utf8.h"

namespace ks::helpers::utf8 {

// `i` must be below `s.size()`: the first byte is read unchecked.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t(c), std::size_t(1)};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return std::nullopt;
  // Keeps the lead byte's payload bits: E2 82 AC starts with 2 and ends as 0x20AC.
  char32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0), surrogates and values above 0x10FFFF.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return std::nullopt;
  return std::pair{r, n};
}

bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto rune = DecodeRune(s, i);
    if (!rune) return false;
    i += rune->second;
  }
  return true;
}

}  // namespace ks::helpers::utf8
