// The agent's state under snap or systemd, and starting and stopping it.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "helpers/interrupt.h"
#include "log/log.h"
#include "ssmagent/ssmagent.h"

namespace ks::ssmagent {

// Returns the status text of the first entry under "services", for example "simple, enabled,
// active". nullopt means there is no usable services map, and checkAgentState then turns to
// systemd.
std::optional<std::string> parseSnapInfo(std::string_view doc) {
  // yaml-cpp reports malformed input (and nesting past its depth guard) with exceptions; they
  // end here.
  try {
    YAML::Node root = YAML::Load(std::string(doc));
    if (!root.IsMap()) return std::nullopt;
    YAML::Node services = root["services"];
    if (!services || services.IsNull()) return std::nullopt;
    if (!services.IsMap()) return std::nullopt;
    std::optional<std::string> first;
    for (const auto& entry : services) {
      // A service without a text still counts as found: the empty status is not active, so
      // checkAgentState reports a stopped snap agent rather than asking systemd.
      if (entry.second.IsNull()) {
        if (!first) first = "";
      } else if (entry.second.IsScalar()) {
        if (!first) first = entry.second.Scalar();
      } else {
        // Entries after the first are still looked at, so one nested value further down rejects
        // the whole map.
        return std::nullopt;  // not a map of texts
      }
    }
    return first;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Compares whole items between ", " separators, not substrings: "simple, enabled, inactive" drops
// "simple", then "enabled", and ends false at "inactive", although that contains "active".
bool snapStatusActive(std::string_view status) {
  while (true) {
    size_t sep = status.find(", ");
    if (status.substr(0, sep) == "active") return true;
    if (sep == std::string_view::npos) return false;
    status.remove_prefix(sep + 2);
  }
}

// Splits each line at its first "=", so a value may itself contain "="; a repeated name keeps its
// last value. Success guarantees that the names in props are present, though a value may be empty.
errors::Result<std::map<std::string, std::string>> parseSystemctlShow(std::string_view out,
                                                                      const std::vector<std::string>& props) {
  std::map<std::string, std::string> values;
  while (!out.empty()) {
    size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    // Without a final newline the rest of the text is the last line, and dropping all of it ends
    // the loop.
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  for (const auto& p : props) {
    if (!values.contains(p)) return std::unexpected(errors::Plain(fmt::format("Failed to get {} service property", p)));
  }
  return values;
}

// nullopt covers a snap command that fails as well as output without services; callers take both
// as "not a snap agent".
std::optional<std::string> checkSnapService() {
  helpers::Cmd c = helpers::Command("snap", {"info", std::string(serviceName)});
  c.QuietErr(true);
  auto [out, err] = c.Output();
  if (err) return std::nullopt;
  return parseSnapInfo(out);
}

errors::Result<std::map<std::string, std::string>> systemctlShow(const std::string& unit,
                                                                 const std::vector<std::string>& props) {
  std::vector<std::string> args{"show"};
  for (const auto& p : props) {
    args.push_back("-p");
    args.push_back(p);
  }
  // For the two properties checkAgentState asks for, the command reads: systemctl show -p
  // ActiveState -p LoadState, then the unit.
  args.push_back(unit);
  auto [out, err] = helpers::Command("systemctl", args).Output();
  if (err) return std::unexpected(err);
  return parseSystemctlShow(out, props);
}

// Snap is asked first and its answer is final; systemd is queried only when no snap service was
// found. stateNotInstalled can therefore come only from the systemd branch.
errors::Result<AgentState> checkAgentState() {
  if (auto status = checkSnapService()) return AgentState{snapStatusActive(*status) ? stateRunning : stateStopped, true};

  auto props = systemctlShow(std::string(serviceName), {"ActiveState", "LoadState"});
  if (!props) return std::unexpected(props.error());
  log::Debug("systemctl show", {{"service_props", log::Json(*props)}});
  // Tested before ActiveState, since a unit that is not loaded would otherwise read as merely
  // stopped and Configure would not install the agent. Both lookups find their key, because
  // systemctlShow fails when one is missing.
  if ((*props)["LoadState"] != "loaded") return AgentState{stateNotInstalled, false};
  return AgentState{(*props)["ActiveState"] == "active" ? stateRunning : stateStopped, false};
}

errors::Result<serviceState> checkServiceState() {
  auto found = checkAgentState();
  if (!found) return std::unexpected(found.error());
  return found->state;
}

namespace {

// Asks snap afresh on each call instead of keeping an answer, so a command built after an
// installation goes to the manager that now runs the agent. Both programs take the verb followed
// by the service name.
helpers::Cmd serviceManagerCmd(const std::vector<std::string>& args) {
  helpers::Cmd c = helpers::Command(checkSnapService() ? "snap" : "systemctl", args);
  c.Debug(true);
  return c;
}

}  // namespace

errors::Status runServiceManager(const std::vector<std::string>& args) { return serviceManagerCmd(args).Run(); }

errors::Status stopService() { return runServiceManager({"stop", std::string(serviceName)}); }

// The restart stays armed after this returns, until startService succeeds or Configure ends, so
// the steps in between are covered too.
errors::Status stopServiceUntilStarted() {
  helpers::Cmd stop = serviceManagerCmd({"stop", std::string(serviceName)});
  // Armed before the stop begins: an interruption during it still ends with the agent running.
  if (auto path = helpers::LookPath(stop.name())) {
    // Uses the same program as the stop, by its full path, so a snap agent is started again
    // through snap. If the path is not found, the stop still runs, with nothing armed.
    helpers::interrupt::ArmRestart({*path, "start", std::string(serviceName)});
  }
  return stop.Run();
}

errors::Status startService() {
  auto ok = runServiceManager({"start", std::string(serviceName)});
  // A failed start leaves the restart armed; in Configure, DisarmOnExit then clears it.
  if (ok) helpers::interrupt::DisarmRestart();
  return ok;
}

// Builds the command without running it; registerAgent appends the registration arguments. For a
// snap they follow "snap run" and the service name, otherwise the agent's binary found through
// LookPath.
errors::Result<helpers::Cmd> getExecutableCmd() {
  if (checkSnapService()) {
    helpers::Cmd c = helpers::Command("snap", {"run", std::string(serviceName)});
    c.Debug(true);
    return c;
  }
  auto path = helpers::LookPath(serviceName);
  if (!path) return std::unexpected(path.error());
  helpers::Cmd c(*path);
  c.Debug(true);
  return c;
}

}  // namespace ks::ssmagent
