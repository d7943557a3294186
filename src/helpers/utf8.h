#pragma once
// UTF-8 as this program checks it: well-formed sequences only (no overlong forms, surrogates,
// code points past U+10FFFF or sequences cut short).
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace ks::helpers::utf8 {

// The sequence at `s[i]` (i < s.size()): its code point and length in bytes; nullopt when the
// bytes there are not a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s, std::size_t i);

// Whether all of `s` is well-formed UTF-8.
bool Valid(std::string_view s);

}  // namespace ks::helpers::utf8
