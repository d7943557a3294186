#include "cmd/cmd.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "cmd/execute.h"
#include "cmd/quote.h"
#include "config/config.h"
#include "http/proxy.h"

namespace ks::cmd {

namespace {

constexpr std::string_view useLine = "ks-installer API_KEY [PLAN_ID_1 [PLAN_ID_2 ...]]";
constexpr std::string_view commandName = "ks-installer";
constexpr size_t minArgs = 1;

// One flag of the command: its names, help, value kind and where its value goes.
struct flagDef {
  std::string name;
  char shorthand = 0;
  std::string usage;
  std::string typeWord;  // shown after the name in the help; empty for a switch
  bool isSwitch = false;
  std::function<errors::Status(const std::string&)> set;
};

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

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

template <class V>
flagDef valueFlag(std::string name, std::string usage, V& target) {
  return flagDef{std::move(name), 0, std::move(usage), target.Type(), false,
                 [&target](const std::string& v) { return target.Set(v); }};
}

flagDef textFlag(std::string name, std::string usage, std::string& target) {
  return flagDef{std::move(name), 0, std::move(usage), "string", false, [&target](const std::string& v) -> errors::Status {
                   target = v;
                   return {};
                 }};
}

// The command's flags in declaration order, the parser's own help and version switches last.
std::vector<flagDef> commandFlags(flags& f, parsedArgs& p, bool withVersion) {
  std::vector<flagDef> defs;
  defs.push_back(valueFlag("description", "Machine description", f.description));
  defs.push_back(switchFlag("allow-reboot", 0, "Reboot machine after update. Deprecated: use reboot-policy flag.", f.reboot));
  defs.push_back(valueFlag("reboot-policy",
                           "Reboot policy machine after update. Available values: NEVER, IF_NEEDED, ALWAYS.",
                           f.rebootPolicy));
  defs.push_back(valueFlag("provider",
                           "The machine's cloud provider. Available values: AWS, Azure, GCP, IBM, Other. If not "
                           "specified ks-installer tries to discover it automatically or sets to Other if the "
                           "discovering process fails.",
                           f.provider));
  defs.push_back(valueFlag("machine-name", "Custom machine name", f.machineName));
  defs.push_back(valueFlag("metadata", "Custom machine metadata", f.machineMetadata));
  defs.push_back(valueFlag("azure-subscription-id", "Azure Subscription ID. This parameter will override Azure metadata.",
                           f.azureSubscriptionID));
  defs.push_back(valueFlag("azure-subscription-name", "Azure Subscription name", f.azureSubscriptionName));
  defs.push_back(valueFlag("azure-resource-group-name",
                           "Azure resource group name. This parameter will override Azure metadata.",
                           f.azureResourceGroupName));
  defs.push_back(textFlag("http-proxy", "Proxy URL for http:// protocol", f.proxyConfig.HTTPProxy));
  defs.push_back(textFlag("https-proxy", "Proxy URL for https:// protocol", f.proxyConfig.HTTPSProxy));
  defs.push_back(textFlag("no-proxy", "URLs/IPs to skip proxy for", f.proxyConfig.NoProxy));
  defs.push_back(switchFlag("help", 'h', "help for " + std::string(commandName), p.help));
  if (withVersion) defs.push_back(switchFlag("version", 0, "version for " + std::string(commandName), p.version));
  return defs;
}

errors::Status fail(std::string text) { return std::unexpected(errors::Plain(std::move(text))); }

errors::Status setFlag(const flagDef& def, const std::string& value) {
  errors::Status st = def.set(value);
  if (st) return st;
  return fail("invalid argument " + quote(value) + " for " + quote("--" + def.name) + " flag: " +
              errors::Text(st.error()));
}

void writeAll(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

errors::Status parseArgs(const std::vector<std::string>& args, bool withVersion, flags& f, parsedArgs& out) {
  std::vector<flagDef> defs = commandFlags(f, out, withVersion);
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
    if (arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      out.positionalIndex.push_back(i - 1);
      continue;
    }
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--": everything after it is positional
        for (; i < args.size(); ++i) {
          out.positional.push_back(args[i]);
          out.positionalIndex.push_back(i);
        }
        break;
      }
      std::string name = arg.substr(2);
      if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
      std::optional<std::string> value;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const flagDef* def = byName(name);
      if (def == nullptr) return fail("unknown flag: --" + name);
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

std::string helpText(bool withVersion) {
  flags f;
  parsedArgs p;
  std::vector<flagDef> defs = commandFlags(f, p, withVersion);
  std::sort(defs.begin(), defs.end(), [](const flagDef& a, const flagDef& b) { return a.name < b.name; });
  std::vector<std::string> left;
  size_t width = 0;
  for (const auto& d : defs) {
    std::string l = d.shorthand ? std::string("  -") + d.shorthand + ", --" + d.name : "      --" + d.name;
    if (!d.typeWord.empty()) l += " " + d.typeWord;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out = "Usage:\n  " + std::string(useLine) + " [flags]\n\nFlags:\n";
  for (size_t i = 0; i < defs.size(); ++i)
    out += left[i] + std::string(width - left[i].size() + 3, ' ') + defs[i].usage + "\n";
  return out;
}

void scrubArg(char* arg) {
  if (arg != nullptr) std::memset(arg, 'x', std::strlen(arg));
}

void scrubProxyPassword(char* arg) {
  if (arg == nullptr) return;
  if (auto span = http::ProxyPasswordSpan(arg)) std::memset(arg + span->first, 'x', span->second);
}

errors::Status executeArgs(std::span<char*> args, std::string_view version, const runFunc& run, std::FILE* out,
                           std::FILE* err) {
  const bool withVersion = !version.empty();
  std::vector<std::string> texts(args.begin(), args.end());
  flags f;
  parsedArgs parsed;
  errors::Status st = parseArgs(texts, withVersion, f, parsed);
  // The key is a secret that other users can read in the process list: once copied, blank it.
  if (!parsed.positional.empty()) scrubArg(args[parsed.positionalIndex.front()]);
  // So is a proxy password, in whichever argument holds it ("--https-proxy=http://u:p@h" or
  // the value after the flag); an argument of another kind that looks like one loses only what
  // the process list shows.
  for (char* arg : args) scrubProxyPassword(arg);

  if (st) {
    if (parsed.help) {
      writeAll(out, helpText(withVersion));
      return {};
    }
    if (parsed.version) {
      writeAll(out, std::string(commandName) + " version " + std::string(version) + "\n");
      return {};
    }
    if (parsed.positional.size() < minArgs) {
      st = fail("requires at least " + std::to_string(minArgs) + " arg(s), only received " +
                std::to_string(parsed.positional.size()));
    } else {
      std::vector<std::string> plans(parsed.positional.begin() + 1, parsed.positional.end());
      st = run(parsed.positional.front(), plans, f);
    }
  }
  if (!st) writeAll(err, "Error: " + inert(errors::Text(st.error())) + "\n" + helpText(withVersion) + "\n");
  return st;
}

errors::Status Execute(int argc, char** argv) {
  std::span<char*> args;
  if (argc > 1) args = std::span<char*>(argv + 1, static_cast<size_t>(argc - 1));
  return executeArgs(args, config::Version, execute, stdout, stderr);
}

}  // namespace ks::cmd
