/*
 * Reads environment variables as owned strings, in which an unset variable and an empty one look
 * alike.
 */
#include "helpers/env.h"

#include <cstdlib>

namespace ks::helpers::env {

std::string Get(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

std::string TempDir() {
  std::string dir = Get(TmpDir);
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace ks::helpers::env
