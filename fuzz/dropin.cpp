// The agent's proxy drop-in: for proxy settings the run accepts (values cut at NUL bytes:
// HTTP proxy, HTTPS proxy, NO_PROXY), what systemd reads back from each written line must be
// exactly the operator's value. The reading below follows systemd's rules for an
// Environment= line of a unit file: "%" specifiers expanded ("%%" is "%"), then one word taken
// with double quotes removed and C escapes undone inside them; the assignment is used only when
// it is the line's only word and its value is valid UTF-8 without control characters (other
// assignments are ignored with a warning).
#include <optional>

#include "fuzz.h"
#include "ssmagent/ssmagent.h"

using namespace ks;

namespace {

// systemd's specifier expansion, of which only "%%" keeps a value unchanged.
std::optional<std::string> expandSpecifiers(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 1 == v.size() || v[i + 1] != '%') return std::nullopt;  // a specifier: another value
    out += '%';
    ++i;
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One C escape after a backslash (the subset systemd's cunescape_one knows that a value can
// hold); nullopt for one systemd refuses.
std::optional<std::string> unescapeOne(std::string_view v, std::size_t& i) {
  if (i >= v.size()) return std::nullopt;
  char c = v[i++];
  switch (c) {
    case 'a': return "\a";
    case 'b': return "\b";
    case 'f': return "\f";
    case 'n': return "\n";
    case 'r': return "\r";
    case 't': return "\t";
    case 'v': return "\v";
    case 's': return " ";
    case '\\': return "\\";
    case '"': return "\"";
    case '\'': return "'";
    case 'x': {
      if (i + 2 > v.size() || hex(v[i]) < 0 || hex(v[i + 1]) < 0) return std::nullopt;
      char b = static_cast<char>(hex(v[i]) * 16 + hex(v[i + 1]));
      i += 2;
      if (b == 0) return std::nullopt;
      return std::string(1, b);
    }
    default: return std::nullopt;  // octal and \u forms never come out of the writer
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The one word of `v` (extract_first_word with EXTRACT_UNQUOTE | EXTRACT_CUNESCAPE); nullopt
// when the line holds no word, more than one, or an unfinished quote or escape.
std::optional<std::string> onlyWord(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isSpace(v[i])) ++i;
  if (i == v.size()) return std::nullopt;
  std::string word;
  bool quoted = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (!quoted && isSpace(c)) break;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\') {
      ++i;
      auto u = unescapeOne(v, i);
      if (!u) return std::nullopt;
      word += *u;
      --i;
    } else {
      word += c;
    }
  }
  if (quoted) return std::nullopt;
  while (i < v.size() && isSpace(v[i])) ++i;
  if (i != v.size()) return std::nullopt;  // a second word: a second assignment
  return word;
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// What the agent's environment gets from one line of the drop-in: the name and value.
std::optional<std::pair<std::string, std::string>> systemdReads(std::string_view line) {
  constexpr std::string_view key = "Environment=";
  if (!line.starts_with(key)) return std::nullopt;
  if (line.ends_with('\\')) return std::nullopt;  // would continue on the next line
  auto expanded = expandSpecifiers(line.substr(key.size()));
  if (!expanded) return std::nullopt;
  auto word = onlyWord(*expanded);
  if (!word) return std::nullopt;
  auto eq = word->find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  std::string value = word->substr(eq + 1);
  if (!validUTF8(value) || hasControl(value)) return std::nullopt;  // "Invalid environment assignment, ignoring"
  return std::pair{word->substr(0, eq), value};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = fuzz::Split(fuzz::Text(data, size), 3);
  v.resize(3);
  ssmagent::ProxyConfig proxy{v[0], v[1], v[2]};
  if (!proxy.Validate()) return 0;  // refused before anything is written

  std::string content = ssmagent::dropInContent(proxy);
  FUZZ_CHECK(content.starts_with("[Service]\n"));
  FUZZ_CHECK(content.ends_with("\n"));
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(content).substr(10);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  FUZZ_CHECK(lines.size() == 3);
  const char* names[] = {"http_proxy", "https_proxy", "no_proxy"};
  for (std::size_t k = 0; k < 3; ++k) {
    if (v[k].empty()) {
      FUZZ_CHECK(lines[k].empty());
      continue;
    }
    auto read = systemdReads(lines[k]);
    if (!read) {
      std::fprintf(stderr, "systemd would not read %s from the line: %s\n", names[k], lines[k].c_str());
      std::abort();
    }
    FUZZ_CHECK(read->first == names[k]);
    FUZZ_CHECK(read->second == v[k]);
  }
  return 0;
}
