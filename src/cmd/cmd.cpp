#include "cmd/cmd.h"
namespace ks::cmd {
errors::Status Execute(int, char**) { return errors::Status{}; }
}
