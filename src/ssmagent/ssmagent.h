#pragma once
// The Amazon SSM agent as this installer drives it: its state under snap or systemd, starting
// and stopping it, installing its package, registering it and handing it the proxy settings.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activation/activation.h"
#include "errors/errors.h"
#include "helpers/helpers.h"
#include "linux/settings.h"
#include "ssmagent/proxy_config.h"

namespace ks::ssmagent {

inline constexpr std::string_view serviceName = "amazon-ssm-agent";
// Written by the agent when a registration succeeds; only read here.
inline constexpr std::string_view registrationFile = "/var/lib/amazon/ssm/registration";
inline constexpr std::string_view proxyDropInDir = "/etc/systemd/system/amazon-ssm-agent.service.d";
inline constexpr std::string_view proxyDropInFile = "/etc/systemd/system/amazon-ssm-agent.service.d/proxy-override.conf";
// The unit under which snapd runs the agent's daemon when the agent is a snap: that unit reads
// its own drop-in folder, never amazon-ssm-agent.service.d, so the same file is written there too.
inline constexpr std::string_view snapUnit = "snap.amazon-ssm-agent.amazon-ssm-agent.service";
inline constexpr std::string_view snapDropInDir = "/etc/systemd/system/snap.amazon-ssm-agent.amazon-ssm-agent.service.d";
inline constexpr std::string_view snapDropInFile =
    "/etc/systemd/system/snap.amazon-ssm-agent.amazon-ssm-agent.service.d/proxy-override.conf";
// The agent writes a few hundred bytes there; anything past this is not its file.
inline constexpr std::size_t registrationFileLimit = 64 * 1024;

// The files Configure reads and writes, and where install gets the package. The program always
// uses the defaults; tests put them under a temporary root.
struct Options {
  std::string registrationFile{ssmagent::registrationFile};
  std::string dropInDir{proxyDropInDir};
  std::string dropInFile{proxyDropInFile};
  std::string snapDropInDir{ssmagent::snapDropInDir};
  std::string snapDropInFile{ssmagent::snapDropInFile};
  linux::Settings packages;
};

// Installs the agent when it is missing, stops it when it runs, registers it with `act` unless
// its registration file records an identifier, rewrites the proxy drop-in, reloads systemd and
// starts the agent. Gives the agent's managed-instance identifier.
errors::Result<std::string> Configure(const activation::Activation& act, const CheckedProxy& proxy,
                                      const Options& opts = {});
// The same for settings not checked yet: refused (before anything changes) as ProxyConfig::Validate
// refuses them.
errors::Result<std::string> Configure(const activation::Activation& act, const ProxyConfig& proxy,
                                      const Options& opts = {});

// ---- the steps of Configure, used on their own by tests ----

enum serviceState : int { stateNotInstalled = 0, stateRunning = 1, stateStopped = 2 };

// The status text ("simple, enabled, active") of the agent's snap service, or nullopt when the
// agent is not a snap (no snap program, no such snap, unreadable output, no services).
std::optional<std::string> checkSnapService();
// The output of systemctl show -p P1 -p P2 ... unit, parsed by parseSystemctlShow.
errors::Result<std::map<std::string, std::string>> systemctlShow(const std::string& unit,
                                                                 const std::vector<std::string>& props);
// The first service's status text in `snap info` output (YAML), "" when its value is empty;
// nullopt for anything but a map with a "services" map of texts. Sample (fixtures/snap):
//   services:
//     amazon-ssm-agent: simple, enabled, active
std::optional<std::string> parseSnapInfo(std::string_view doc);
// Whether a snap service status says the service runs: one of its ", "-separated words is
// "active".
bool snapStatusActive(std::string_view status);
// systemctl show's "Name=value" lines as a map (a later line of a name wins; lines without a
// name or "=" are skipped); an error naming the first of `props` missing.
errors::Result<std::map<std::string, std::string>> parseSystemctlShow(std::string_view out,
                                                                      const std::vector<std::string>& props);
// The agent's state: a snap service decides alone; else systemd's LoadState and ActiveState.
errors::Result<serviceState> checkServiceState();
// The same, and whether it was the snap that decided.
struct AgentState {
  serviceState state = stateNotInstalled;
  bool snap = false;
};
errors::Result<AgentState> checkAgentState();
// snap or systemctl with `args`, whichever manages the agent (asked anew).
errors::Status runServiceManager(const std::vector<std::string>& args);
errors::Status stopService();
// stopService, with the agent's start armed for an interruption of the run (helpers/interrupt.h)
// until startService succeeds or Configure ends.
errors::Status stopServiceUntilStarted();
errors::Status startService();
// "snap run amazon-ssm-agent", or the agent program's full path from PATH.
errors::Result<helpers::Cmd> getExecutableCmd();
errors::Status install(const linux::Settings& packages = {});
// The identifier recorded in the registration file: "" when there is no file; larger than
// registrationFileLimit, unreadable, not the agent's JSON or without the identifier: an error.
errors::Result<std::string> getInstanceId(const Options& opts = {});
// The registration file's content read: its ManagedInstanceID (member names in any letter
// case), nullopt when absent or null; an error for anything but a JSON object or null. Sample:
//   {"ManagedInstanceID":"mi-0123456789abcdef0","Region":"eu-west-1"}
errors::Result<std::optional<std::string>> parseRegistration(std::string_view content);
// (`register` is a reserved word in C++.)
errors::Result<std::string> registerAgent(const activation::Activation& act, const Options& opts = {});
// Writes the drop-in (and, for a snap agent, the same file for the snap's unit), then reloads
// systemd.
errors::Status configureProxy(const ProxyConfig& proxy, const Options& opts = {}, bool agentIsSnap = false);

// The drop-in's content: "[Service]" and one line per setting, each value quoted for systemd.
std::string dropInContent(const ProxyConfig& proxy);
// `value` written so that systemd's Environment="..." hands exactly `value` to the agent.
std::string systemdQuote(std::string_view value);
// `value` with the password of a URL's user information (with or without scheme) replaced by
// "********".
std::string maskProxyPassword(std::string_view value);

}  // namespace ks::ssmagent
