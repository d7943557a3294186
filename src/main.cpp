// ks-installer: enrols this machine in the patch-management service.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/cmd.h"
#include "helpers/interrupt.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // No core dump, whatever ends the run (a crash, an abort, SIGQUIT): the memory holds the API
  // key, the activation code and proxy passwords. First, before the command line is read.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // And a core size limit of 0, for what writes cores without asking the kernel: a user-mode
  // emulator (qemu-user runs this program on machines of another architecture) dumps its guest's
  // memory itself and ignores the flag above. Programs the run starts inherit the limit.
  if (rlimit core{}; ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  // A standard stream the caller left closed would otherwise be taken by the next file opened,
  // and log lines would land in it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
  ks::helpers::interrupt::Install();
  ks::log::SetLevel(ks::log::Level::Debug);
  ks::log::SetOutput(stdout);
  auto result = ks::cmd::Execute(argc, argv);
  if (!result) {
    std::string text = ks::cmd::inert(ks::errors::Text(result.error())) + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
