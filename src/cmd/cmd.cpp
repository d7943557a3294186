/*
 * Turns the argument vector into one call of the run step, or into help, version or failure
 * output. A single table binds each flag to the field it fills, and serves both parsing and the
 * help text, so the two cannot drift apart. The arguments are copied and parsed first, then the
 * secrets are blanked in the original memory, and only then is the outcome acted on.
 */
#include "cmd/cmd.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "cmd/execute.h"
#include "cmd/parser.h"
#include "cmd/quote.h"
#include "config/config.h"
#include "http/proxy.h"

namespace ks::cmd {

namespace {

constexpr std::string_view useLine = "ks-installer API_KEY [PLAN_ID_1 [PLAN_ID_2 ...]]";
constexpr std::string_view commandName = "ks-installer";
constexpr size_t minArgs = 1;

// The setter holds `target` by reference, so the object that owns the field must outlive the
// returned definition.
template <class V>
flagDef valueFlag(std::string name, std::string usage, V& target) {
  return flagDef{std::move(name), 0, std::move(usage), target.Type(), false,
                 [&target](const std::string& v) { return target.Set(v); }};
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
  // Without a version text the switch is not defined at all, so p.version stays false and the help
  // does not list it.
  if (withVersion) defs.push_back(switchFlag("version", 0, "version for " + std::string(commandName), p.version));
  return defs;
}

errors::Status fail(std::string text) { return std::unexpected(errors::Plain(std::move(text))); }

// Flushes at once, so text sent to one stream is out before anything is written to the other.
void writeAll(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

// `out` is filled by two routes: the help and version switches write to it through the table,
// while parseFlags stores the positional arguments and their indexes.
errors::Status parseArgs(const std::vector<std::string>& args, bool withVersion, flags& f, parsedArgs& out) {
  return parseFlags(commandFlags(f, out, withVersion), args, out.positional, out.positionalIndex);
}

// The local flags and parsedArgs only give the table something to bind to; nothing is parsed into
// them.
std::string helpText(bool withVersion) {
  flags f;
  parsedArgs p;
  return flagsHelp(useLine, commandFlags(f, p, withVersion));
}

// Needs writable, null-terminated memory; the terminator is left in place, which keeps the length.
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
  // These copies must be made before the blanking below, which overwrites the originals; parsing
  // and the run step use only the copies. Each entry must be non-null to be copied.
  std::vector<std::string> texts(args.begin(), args.end());
  flags f;
  parsedArgs parsed;
  // An error is held here, not returned, so the blanking below also runs after a failed parse, on
  // whatever positional arguments were read by then.
  errors::Status st = parseArgs(texts, withVersion, f, parsed);
  // The key is a secret that other users can read in the process list: once copied, blank it.
  if (!parsed.positional.empty()) scrubArg(args[parsed.positionalIndex.front()]);
  // So is a proxy password, in whichever argument holds it ("--https-proxy=http://u:p@h" or
  // the value after the flag); an argument of another kind that looks like one loses only what
  // the process list shows.
  for (char* arg : args) scrubProxyPassword(arg);

  // Help is checked before version, and both before the argument count, so "--help" succeeds
  // without a key and wins over "--version".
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
      // The first positional argument is the key and the rest are plans: "KEY A B" gives {A, B},
      // and a key alone gives an empty list. The count check above makes begin() + 1 valid.
      std::vector<std::string> plans(parsed.positional.begin() + 1, parsed.positional.end());
      st = run(parsed.positional.front(), plans, f);
    }
  }
  // Parse errors, a missing key and a failed run step all end here, so each prints the usage too.
  // The error text passes through inert because it reaches a terminal.
  if (!st) writeAll(err, "Error: " + inert(errors::Text(st.error())) + "\n" + helpText(withVersion) + "\n");
  return st;
}

errors::Status Execute(int argc, char** argv) {
  std::span<char*> args;
  // The span views argv itself, so blanking changes the process's own arguments. With argc of 0 or
  // 1 it stays empty, which avoids a negative size and leads to the "requires at least 1 arg(s)"
  // error.
  if (argc > 1) args = std::span<char*>(argv + 1, static_cast<size_t>(argc - 1));
  return executeArgs(args, config::Version, execute, stdout, stderr);
}

}  // namespace ks::cmd
