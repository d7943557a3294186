// ks-preflight's command line: the installer's proxy, provider and help flags, --region and --json.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api/api.h"
#include "client/client.h"
#include "cmd/cmd.h"
#include "cmd/parser.h"
#include "cmd/quote.h"
#include "config/config.h"
#include "preflight/command.h"
#include "preflight/preflight.h"

namespace ks::preflight {

namespace {

constexpr std::string_view commandName = "ks-preflight";

// Filled through the flag definitions while parsing, then read by Execute. The defaults here are
// what an omitted flag leaves behind.
struct commandLine {
  ssmagent::ProxyConfig proxy;
  std::string provider;
  std::string region;
  bool json = false;
  bool help = false;
  bool version = false;
};

// Execute builds this list twice, once to parse and once to render the help, so a flag added here
// shows up in both. The version flag is listed only when the build carries a version.
std::vector<cmd::flagDef> commandFlags(commandLine& c, bool withVersion) {
  std::vector<cmd::flagDef> defs;
  defs.push_back(cmd::textFlag("provider",
                               "The machine's cloud provider, as ks-installer takes it: AWS, Azure, GCP, IBM, Other. If "
                               "not specified the check discovers it as ks-installer would.",
                               c.provider));
  defs.push_back(cmd::textFlag("region", "The activation's region: also check the agent's own endpoints there", c.region));
  defs.push_back(cmd::switchFlag("json", 0, "Print one JSON document instead of the table", c.json));
  defs.push_back(cmd::textFlag("http-proxy", "Proxy URL for http:// protocol", c.proxy.HTTPProxy));
  defs.push_back(cmd::textFlag("https-proxy", "Proxy URL for https:// protocol", c.proxy.HTTPSProxy));
  defs.push_back(cmd::textFlag("no-proxy", "URLs/IPs to skip proxy for", c.proxy.NoProxy));
  defs.push_back(cmd::switchFlag("help", 'h', "help for " + std::string(commandName), c.help));
  if (withVersion) defs.push_back(cmd::switchFlag("version", 0, "version for " + std::string(commandName), c.version));
  return defs;
}

void writeAll(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

// An empty base address leaves serviceURL empty, which Service later reports as a failed check
// instead of trying a request.
Options OptionsForThisMachine() {
  Options o;
  // The address exactly as the installer's client builds it.
  std::string base = api::BaseURL();
  if (!base.empty())
    o.serviceURL = client::NewAPIConfig(base, std::nullopt, std::nullopt, nullptr, 0, {}, client::After).GetAPIURL();
  o.euid = static_cast<unsigned>(::geteuid());
  const char* tmp = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp.
  o.downloadDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return o;
}

int Execute(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // With argc 0 the range starts and ends at argv, giving an empty list; skipping a program name
  // that is not there would put the start past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool withVersion = !config::Version.empty();
  commandLine c;
  std::vector<std::string> positional;
  std::vector<size_t> index;
  errors::Status st = cmd::parseFlags(commandFlags(c, withVersion), args, positional, index);
  // Comes after the arguments were copied into args, so the parsed proxy values are unaffected,
  // and before the first return, so the help, version and error exits are covered too.
  for (int i = 1; i < argc; ++i) cmd::scrubProxyPassword(argv[i]);
  std::string help = cmd::flagsHelp(commandName, commandFlags(c, withVersion));
  // Help and version count only after a successful parse, and they come before the check for
  // positional arguments: "--help extra" prints the help and returns 0.
  if (st && c.help) {
    writeAll(out, help);
    return 0;
  }
  if (st && c.version) {
    writeAll(out, std::string(commandName) + " version " + std::string(config::Version) + "\n");
    return 0;
  }
  if (st && !positional.empty())
    st = std::unexpected(errors::Plain("ks-preflight takes no arguments, and no API key: it sends none"));
  if (st) {
    // Validated only while no error is pending, so an earlier error is the one that gets printed.
    if (auto checked = c.proxy.Validate(); !checked) st = checked;
  }
  if (!st) {
    writeAll(err, "Error: " + cmd::inert(errors::Text(st.error())) + "\n" + help + "\n");
    return 2;
  }
  Options o = OptionsForThisMachine();
  o.proxy = c.proxy;
  o.provider = c.provider;
  o.region = c.region;
  Report r = Run(o);
  writeAll(out, c.json ? JSON(r) : Table(r));
  return r.Ok() ? 0 : 1;
}

}  // namespace ks::preflight
