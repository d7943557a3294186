// Quoting and terminal-safe texts.
#include "cmd/quote.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace ks::cmd {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; nullopt for an invalid one.
std::optional<std::pair<char32_t, size_t>> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t(c), size_t(1)};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return std::nullopt;
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return std::nullopt;
  return std::pair{r, n};
}

bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF))
    return false;
  return true;
}

std::string hex(unsigned long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lx", width, v);
  return buf;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendEscapedRune(std::string& out, char32_t r, char delimiter) {
  if (r == static_cast<char32_t>(delimiter) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    appendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) out += "\\x" + hex(r, 2);
  else if (r < 0x10000) out += "\\u" + hex(r, 4);
  else out += "\\U" + hex(r, 8);
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto rune = decodeRune(text, i);
    if (!rune) {
      out += "\\x" + hex(static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    appendEscapedRune(out, rune->first, '"');
    i += rune->second;
  }
  return out + "\"";
}

std::string quoteChar(unsigned char c) {
  std::string out = "'";
  appendEscapedRune(out, c, '\'');
  return out + "'";
}

std::string inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto rune = decodeRune(text, i);
    if (!rune) {
      out += "\\x" + hex(static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    auto [r, n] = *rune;
    if (!isControl(r)) {
      out.append(text.substr(i, n));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x80) {
      out += "\\x" + hex(r, 2);
    } else {
      out += "\\u" + hex(r, 4);
    }
    i += n;
  }
  return out;
}

}  // namespace ks::cmd
