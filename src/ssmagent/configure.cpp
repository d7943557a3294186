// Configure: the agent installed, stopped, registered, given its proxy settings and started.
#include <fmt/format.h>

#include "helpers/interrupt.h"
#include "linux/linux.h"
#include "log/log.h"
#include "ssmagent/ssmagent.h"

namespace ks::ssmagent {

namespace {

// Forgets the agent's restart-on-interruption when Configure ends, whichever way: after a
// failure the agent stays as the failure left it.
struct DisarmOnExit {
  ~DisarmOnExit() { helpers::interrupt::DisarmRestart(); }
};

}  // namespace

errors::Status install(const linux::Settings& packages) {
  log::Info("Trying to install SSM agent...");
  auto manager = linux::GetPackageManager(packages);
  if (!manager) return std::unexpected(manager.error());
  if (!*manager) return std::unexpected(errors::Plain("Unsupported Linux type"));
  return (*manager)->InstallSSMAgent();
}

errors::Result<std::string> Configure(const activation::Activation& act, const ProxyConfig& proxy,
                                      const Options& opts) {
  // Refused before anything on the machine changes.
  auto checked = CheckedProxy::From(proxy);
  if (!checked) return std::unexpected(checked.error());
  return Configure(act, *checked, opts);
}

errors::Result<std::string> Configure(const activation::Activation& act, const CheckedProxy& proxy,
                                      const Options& opts) {
  // Refused before anything on the machine changes, like the proxy values.
  if (auto ok = activation::Validate(act); !ok) return std::unexpected(ok.error());
  DisarmOnExit disarm;
  auto state = checkAgentState();
  if (!state) return std::unexpected(state.error());
  if (state->state == stateNotInstalled) {
    if (auto ok = install(opts.packages); !ok) return std::unexpected(ok.error());
    state = checkAgentState();
    if (!state) return std::unexpected(state.error());
  }
  if (state->state == stateRunning) {
    if (auto ok = stopServiceUntilStarted(); !ok) return std::unexpected(ok.error());
  }
  auto id = getInstanceId(opts);
  if (!id) return std::unexpected(id.error());
  if (id->empty()) {
    id = registerAgent(act, opts);
    if (!id) return std::unexpected(id.error());
  }
  if (auto ok = configureProxy(proxy.get(), opts, state->snap); !ok) return std::unexpected(ok.error());
  if (auto ok = startService(); !ok) return std::unexpected(ok.error());
  return *id;
}

}  // namespace ks::ssmagent
