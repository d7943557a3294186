// The agent as the installer would find it: missing, installed, registered, running.
#include <fmt/format.h>

#include "preflight/preflight.h"

namespace ks::preflight {

// Run this before PackageHost, which decides from facts whether a download is needed. When the
// state query fails, facts is left untouched and the check ends there.
Check Agent(const Options& o, AgentFacts& facts) {
  auto state = ssmagent::checkAgentState();
  if (!state)
    return {"agent", Status::Fail, "cannot tell the agent's state: " + errors::Text(state.error()),
            "check that systemctl (or snap, for a snap agent) works on this machine"};
  facts.known = true;
  facts.snap = state->snap;
  facts.missing = state->state == ssmagent::stateNotInstalled;
  if (facts.missing)
    return {"agent", Status::Pass,
            fmt::format("the agent is missing: the run downloads the publisher's package for {} and installs it",
                        linux::pkgArch),
            ""};
  std::string form = state->snap ? "the agent's snap" : "the agent";
  // A missing agent has already returned, so whatever is not stateRunning is reported as stopped.
  std::string running = state->state == ssmagent::stateRunning ? "running" : "stopped";
  // An unreadable registration and an absent one are different outcomes: an error fails the check,
  // while an empty id means not registered and passes, since the run registers the agent itself.
  auto id = ssmagent::getInstanceId(o.agent);
  if (!id)
    return {"agent", Status::Fail, fmt::format("{} is installed and {}, but its registration cannot be read: {}", form,
                                               running, errors::Text(id.error())),
            "the installer stops there too: move " + o.agent.registrationFile + " aside if it is not the agent's"};
  if (id->empty())
    return {"agent", Status::Pass, fmt::format("{} is installed and {}, not registered: the run registers it", form, running),
            ""};
  return {"agent", Status::Pass,
          fmt::format("{} is installed, {} and registered as {}: the run keeps that registration", form, running, *id), ""};
}

}  // namespace ks::preflight
