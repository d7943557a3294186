#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "errors/errors.h"

namespace ks::cmd {

// Held for the whole run, so that two runs never enrol (and register the agent) twice. Under
// /run, which only root may write: a lock in a folder everyone may write to could be taken by
// any user to keep the installer from running.
inline constexpr std::string_view runLockFile = "/run/ks-installer.lock";
// How long a run waits for another run in progress before it gives up.
inline constexpr std::chrono::seconds runLockWait{600};

// The installation run: enrols this machine with the API key, joining the given plans.
errors::Status execute(const std::string& apiKey, const std::vector<std::string>& plans, flags& f);

}  // namespace ks::cmd
