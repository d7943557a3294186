#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "helpers/file.h"
#include "helpers/helpers.h"
#include "helpers/interrupt.h"
#include "support/fs.h"

namespace ks::helpers {
namespace {

// A run in a child process: temporary files and a folder exist, a restart command is armed, and
// a child program sends this run the signal while it runs. What the parent sees afterwards is
// what an operator would.
TEST(Interrupt, CleansUpRestartsAndEndsByTheSameSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    testsupport::TempDir dir;
    const std::string marker = dir / "restarted";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      interrupt::Install();
      auto tmp = TempDir::Create(dir.path(), "ks-installer-");
      if (!tmp) ::_exit(10);
      auto inDir = TempFile::Create(tmp->path(), "amazon-ssm-agent-", ".deb");
      auto loose = TempFile::Create(dir.path(), ".proxy-override.conf.", ".tmp");
      if (!inDir || !loose) ::_exit(11);
      interrupt::ArmRestart({"/bin/sh", "-c", "echo start > '" + marker + "'"});
      // The child program signals this process, then would go on for a long time: the
      // signal reaches it too, so the run does not wait for it.
      auto ok = Command("/bin/sh", {"-c", "kill -" + std::to_string(sig) + " $PPID; sleep 30"}).Run();
      ::_exit(ok ? 12 : 13);  // not reached: the signal ends the run
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"restarted"}) << sig;
  }
}

TEST(Interrupt, DisarmedRestartDoesNotRun) {
  testsupport::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    interrupt::Install();
    interrupt::ArmRestart({"/bin/sh", "-c", "echo start > '" + dir / "restarted" + "'"});
    interrupt::DisarmRestart();
    ::raise(SIGTERM);
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(testsupport::ListDir(dir.path()).empty());
}

}  // namespace
}  // namespace ks::helpers
