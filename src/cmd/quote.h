#pragma once
// Texts made safe to show: quoted for error messages, and inert for a terminal.
#include <string>
#include <string_view>

namespace ks::cmd {

// A text in double quotes for error messages, with \" \\ \n \t \xNN \uNNNN escapes.
std::string quote(std::string_view text);
// One byte quoted as a character literal: 'x', '\'', '\x01'.
std::string quoteChar(unsigned char c);

// `text` as it may reach a terminal: control characters (C0, DEL and C1) written as escapes
// (\n, \r, \t, \xNN, \u0080...), and each byte of invalid UTF-8 as \xNN. Everything else,
// backslashes included, is unchanged, so an ordinary text prints exactly as before.
std::string inert(std::string_view text);

}  // namespace ks::cmd
