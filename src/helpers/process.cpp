/*
 * Applies start-up settings through direct system calls whose failures are ignored.
 */
#include "helpers/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ks::helpers {

void ProtectProcess() noexcept {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (rlimit core{}; ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open takes the lowest free number, so going upwards puts the null device on exactly the
    // closed descriptor.
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace ks::helpers
