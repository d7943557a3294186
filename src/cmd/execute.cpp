#include "cmd/execute.h"

namespace ks::cmd {

errors::Status execute(const std::string&, const std::vector<std::string>&, flags&) {
  return std::unexpected(errors::Plain("enrolment is not available in this build yet"));
}

}  // namespace ks::cmd
