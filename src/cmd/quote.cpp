// Quoting and terminal-safe texts.
#include "cmd/quote.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "helpers/utf8.h"

namespace ks::cmd {

namespace {

// Besides control characters this refuses blanks other than the plain space, zero-width and
// direction marks, and the private-use range U+E000 to U+F8FF, which a reader could not see or
// tell apart in a quoted text.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF))
    return false;
  return true;
}

std::string hex(unsigned long v, int width) {
  // `width` is a minimum: hex(7, 2) gives "07". The callers pass a byte or a code point, at most
  // eight digits, so the buffer is large enough.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lx", width, v);
  return buf;
}

// The lead byte tells the length and each further byte carries six bits: 0xE9 becomes 0xC3 0xA9.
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
  // Of the two quote signs just the one in use is escaped. The backslash must be too, or a typed
  // \n would read like an escaped newline.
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

// Appends `text` to `out` one UTF-8 sequence at a time through `rune(out, r, bytes)`; each byte
// of an invalid sequence is appended as \xNN.
template <class F>
std::string& escapeRunes(std::string& out, std::string_view text, F rune) {
  for (size_t i = 0; i < text.size();) {
    auto decoded = helpers::utf8::DecodeRune(text, i);
    // Steps over one byte only, so that valid text after a stray byte is still decoded: a, 0xFF, b
    // gives a\xffb.
    if (!decoded) {
      out += "\\x" + hex(static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    rune(out, decoded->first, text.substr(i, decoded->second));
    i += decoded->second;
  }
  return out;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  escapeRunes(out, text, [](std::string& o, char32_t r, std::string_view) { appendEscapedRune(o, r, '"'); });
  return out + "\"";
}

std::string quoteChar(unsigned char c) {
  std::string out = "'";
  appendEscapedRune(out, c, '\'');
  return out + "'";
}

// Copies the source bytes of everything but control characters. Backslashes are not doubled, so
// the result cannot be turned back: a newline and a typed \n come out alike.
std::string inert(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  return escapeRunes(out, text, [](std::string& o, char32_t r, std::string_view bytes) {
    if (!isControl(r)) o.append(bytes);
    else if (r == '\n') o += "\\n";
    else if (r == '\r') o += "\\r";
    else if (r == '\t') o += "\\t";
    else if (r < 0x80) o += "\\x" + hex(r, 2);
    else o += "\\u" + hex(r, 4);
  });
}

}  // namespace ks::cmd
