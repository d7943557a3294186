#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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

TEST(Interrupt, SignalIgnoredAtStartStaysIgnored) {
  testsupport::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);  // as under nohup
    interrupt::Install();
    auto f = TempFile::Create(dir.path(), "kept-", "");
    if (!f) ::_exit(10);
    ::raise(SIGHUP);
    ::_exit(f->path().empty() ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The process ids whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testsupport::ReadFile("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The window of glibc's posix_spawn: it holds every signal back until the child has started and
// delivers them before it returns. The window is forced open: in a private mount namespace
// /dev/null is a FIFO, so the new child blocks in opening its standard input, before it starts
// the program, until the test opens the FIFO's other end; SIGTERM is sent meanwhile.
//
// The child program is the agent's "stop", the armed restart its "start". The handler must pass
// the signal on to the stop and wait for it before it starts the agent again: the last word is
// "start", whatever the stop still did.
TEST(Interrupt, SignalWhileAChildStartsReachesTheChild) {
  if (testsupport::ReadFile("/proc/self/syscall").empty()) {
    GTEST_SKIP() << "/proc/PID/syscall is not available here: the test cannot see the child wait";
  }
  testsupport::TempDir dir;
  const std::string fifo = dir / "fifo";
  const std::string log = dir / "log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    ::close(ready[0]);
    char ok = 'y';
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(fifo.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
      ok = 'n';
    }
    (void)!::write(ready[1], &ok, 1);
    ::close(ready[1]);
    if (ok != 'y') ::_exit(0);
    interrupt::Install();
    interrupt::ArmRestart({"/bin/sh", "-c", "echo start >> '" + log + "'"});
    auto stopped = Command("/bin/sh", {"-c", "sleep 0.3; echo stop >> '" + log + "'"}).Run();
    ::_exit(stopped ? 12 : 13);  // not reached: the signal ends the run
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  if (ok != 'y') {
    ::waitpid(run, nullptr, 0);
    GTEST_SKIP() << "no private mount namespace here (root and unshare needed)";
  }

  // The new child, blocked in opening its standard input (openat is system call 257).
  pid_t starting = 0;
  ASSERT_TRUE(waitUntil([&] {
    auto kids = childrenOf(run);
    if (kids.size() != 1) return false;
    starting = kids[0];
    return testsupport::ReadFile("/proc/" + std::to_string(starting) + "/syscall").starts_with("257 ");
  }));
  ASSERT_EQ(::kill(run, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // lets the child go on
  ASSERT_GE(writer, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ::close(writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a stop that outlived the run has ended
  EXPECT_EQ(testsupport::ReadFile(log), "start\n");
}

// A second Ctrl-C while the agent is started again: the terminal sends SIGINT to the whole
// foreground process group. The restart runs to its end.
TEST(Interrupt, SecondInterruptDoesNotEndTheRestart) {
  testsupport::TempDir dir;
  const std::string log = dir / "log";
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    ::setpgid(0, 0);  // the terminal's foreground group, in the test's place
    interrupt::Install();
    interrupt::ArmRestart({"/bin/sh", "-c", "echo begin >> '" + log + "'; sleep 0.5; echo end >> '" + log + "'"});
    ::raise(SIGINT);
    ::_exit(12);
  }
  ::setpgid(run, run);
  ASSERT_TRUE(waitUntil([&] { return testsupport::ReadFile(log) == "begin\n"; }));
  ASSERT_EQ(::kill(-run, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(testsupport::ReadFile(log), "begin\nend\n");
}

// What a child program finds: a signal ignored when the run started stays ignored (nohup); one
// the run handles, or SIGPIPE, which the run ignores for itself, is back at its default action.
TEST(Interrupt, ChildrenKeepWhatTheRunInherited) {
  struct Case {
    int sig;
    bool ignoredAtStart;  // else at its default action
  };
  for (const Case& c : {Case{SIGHUP, true}, Case{SIGHUP, false}, Case{SIGPIPE, false}, Case{SIGPIPE, true},
                        Case{SIGINT, true}}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(c.sig, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
      interrupt::Install();
      auto [out, err] = Command("/bin/sh", {"-c", "kill -" + std::to_string(c.sig) + " $$; echo alive"}).Output();
      ::_exit(out == "alive\n" ? 20 : err ? 21 : 22);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.ignoredAtStart ? 20 : 21) << "signal " << c.sig << " ignored " << c.ignoredAtStart;
  }
}

// SIGQUIT (Ctrl-\) ends the run as SIGINT does: clean-up and restart, then the same signal,
// without a core dump.
TEST(Interrupt, QuitEndsTheRunWithoutCoreDump) {
  testsupport::TempDir dir;
  const std::string marker = dir / "restarted";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::chdir(dir.path().c_str());
    interrupt::Install();
    interrupt::ArmRestart({"/bin/sh", "-c", "echo start > '" + marker + "'"});
    auto ok = Command("/bin/sh", {"-c", "kill -QUIT $PPID; sleep 30"}).Run();
    ::_exit(ok ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"restarted"});
}

// A parent that ignores SIGCHLD would make every child reap itself, and waiting for it fail.
TEST(Interrupt, ChildrenAreWaitedForWhenTheParentIgnoredSigchld) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGCHLD, SIG_IGN);
    interrupt::Install();
    auto ok = Command("/bin/sh", {"-c", "exit 0"}).Run();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ks::helpers
