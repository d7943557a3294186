#pragma once
#include <string>
#include <vector>

#include "cmd/flags.h"
#include "errors/errors.h"

namespace ks::cmd {

// The installation run: enrols this machine with the API key, joining the given plans.
errors::Status execute(const std::string& apiKey, const std::vector<std::string>& plans, flags& f);

}  // namespace ks::cmd
