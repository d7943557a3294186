/*
 * Matches an argument list against a table of flag definitions and lays out their help. Each
 * definition carries a setter that writes straight into the caller's variable, so flags ahead of a
 * failing argument have already taken effect when the error comes back. Long and short forms end
 * in the same text setter, which is why a bare switch passes on the word "true".
 */
#include "cmd/parser.h"

#include <algorithm>
#include <optional>

#include "cmd/quote.h"

namespace ks::cmd {

namespace {

// Compares whole spellings, so "tRue" or an empty text gives no value, which the switch's setter
// turns into an error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

errors::Status fail(std::string text) { return std::unexpected(errors::Plain(std::move(text))); }

// Puts the value and the flag's name in front of the setter's own error: a switch x given "maybe"
// fails with: invalid argument "maybe" for "--x" flag: not a boolean value, ...
errors::Status setFlag(const flagDef& def, const std::string& value) {
  errors::Status st = def.set(value);
  if (st) return st;
  return fail("invalid argument " + quote(value) + " for " + quote("--" + def.name) + " flag: " +
              errors::Text(st.error()));
}

}  // namespace

// The setter holds a reference to `target`, which must outlive the definition and its copies.
flagDef switchFlag(std::string name, char shorthand, std::string usage, bool& target) {
  return flagDef{std::move(name), shorthand, std::move(usage), "", true, [&target](const std::string& v) -> errors::Status {
                   std::optional<bool> b = parseBool(v);
                   if (!b)
                     return std::unexpected(errors::Plain(
                         "not a boolean value, use one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False"));
                   target = *b;
                   return {};
                 }};
}

flagDef textFlag(std::string name, std::string usage, std::string& target) {
  return flagDef{std::move(name), 0, std::move(usage), "string", false, [&target](const std::string& v) -> errors::Status {
                   target = v;
                   return {};
                 }};
}

errors::Status parseFlags(const std::vector<flagDef>& defs, const std::vector<std::string>& args,
                          std::vector<std::string>& positional, std::vector<size_t>& positionalIndex) {
  auto byName = [&](std::string_view name) -> const flagDef* {
    for (const auto& d : defs)
      if (d.name == name) return &d;
    return nullptr;
  };
  auto byShorthand = [&](char c) -> const flagDef* {
    for (const auto& d : defs)
      if (d.shorthand != 0 && d.shorthand == c) return &d;
    return nullptr;
  };

  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i++];
    // A lone "-" is too short to be a flag and counts as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      positionalIndex.push_back(i - 1);
      continue;
    }
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--": everything after it is positional
        for (; i < args.size(); ++i) {
          positional.push_back(args[i]);
          positionalIndex.push_back(i);
        }
        break;
      }
      std::string name = arg.substr(2);
      // `name` has at least one character here, since a bare "--" was handled above.
      if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
      // Tells "--x=", which gives an empty value, from "--x", whose value is still to be found.
      std::optional<std::string> value;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const flagDef* def = byName(name);
      if (def == nullptr) return fail("unknown flag: --" + name);
      // A switch leaves the next argument alone: "--x false" sets x to true and makes "false"
      // positional. A flag with a value takes the next argument even if it starts with "-".
      if (!value) {
        if (def->isSwitch) value = "true";
        else if (i < args.size()) value = args[i++];
        else return fail("flag needs an argument: " + arg);
      }
      if (auto st = setFlag(*def, *value); !st) return st;
      continue;
    }
    // A group of single-letter switches, "-h"; "-h=V" gives the switch a value.
    std::string shorts = arg.substr(1);
    while (!shorts.empty()) {
      const flagDef* def = byShorthand(shorts[0]);
      if (def == nullptr)
        return fail("unknown shorthand flag: " + quoteChar(static_cast<unsigned char>(shorts[0])) + " in -" + shorts);
      std::string value = "true";
      std::string next = shorts.substr(1);
      // The value belongs to the last letter before "=" and ends the group: "-ab=0" sets a to
      // true, then b to 0.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        next.clear();
      }
      if (auto st = setFlag(*def, value); !st) return st;
      shorts = std::move(next);
    }
  }
  return {};
}

std::string flagsHelp(std::string_view useLine, std::vector<flagDef> defs) {
  std::sort(defs.begin(), defs.end(), [](const flagDef& a, const flagDef& b) { return a.name < b.name; });
  std::vector<std::string> left;
  size_t width = 0;
  for (const auto& d : defs) {
    // Both prefixes are eight characters wide, so the long names line up with or without a
    // shorthand.
    std::string l = d.shorthand ? std::string("  -") + d.shorthand + ", --" + d.name : "      --" + d.name;
    if (!d.typeWord.empty()) l += " " + d.typeWord;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out = "Usage:\n  " + std::string(useLine) + " [flags]\n\nFlags:\n";
  // The longest left part is followed by three spaces and shorter ones by more: with a width of
  // 23, a part of 12 characters gets 14.
  for (size_t i = 0; i < defs.size(); ++i)
    out += left[i] + std::string(width - left[i].size() + 3, ' ') + defs[i].usage + "\n";
  return out;
}

}  // namespace ks::cmd
