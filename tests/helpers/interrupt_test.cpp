#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "helpers/file.h"
#include "helpers/helpers.h"
#include "helpers/interrupt.h"
#include "support/fs.h"

namespace ks::helpers {
namespace {

// These tests send SIGINT, SIGTERM, SIGHUP and SIGQUIT to runs they fork and expect the runs to
// catch them. A test program started where one is ignored (a background job of a non-interactive
// shell ignores SIGINT and SIGQUIT, nohup SIGHUP) would hand that on to every run, and a run
// rightly leaves a signal ignored on entry alone: every test starts from the default
// dispositions, and a test about an ignored signal ignores it itself.
class DefaultSignals : public ::testing::Environment {
 public:
  void SetUp() override {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
  }
};
[[maybe_unused]] ::testing::Environment* const kDefaultSignals =
    ::testing::AddGlobalTestEnvironment(new DefaultSignals);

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

// The window of starting a child: the run holds every signal back until the child has started
// and is recorded, and takes them then. The window is forced open: in a private mount namespace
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
    // A core would be written here (the kernel's plain "core" pattern) were the run dumpable.
    struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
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

// Whether `pid` still runs (a zombie, or a process gone, does not).
bool alive(pid_t pid) {
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A child that ignores SIGTERM and SIGINT (a hung systemctl, an rpm transaction), and what it
// started: the first signal is passed on and waited for; the second, sent two seconds later (a
// second request), ends the child and its process group at once, and the agent is still started
// again. Left alone, the child would run for 30 s.
TEST(Interrupt, SecondSignalEndsAChildThatIgnoresTheFirst) {
  testsupport::TempDir dir;
  const std::string marker = dir / "restarted";
  const std::string grandchild = dir / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    interrupt::Install();
    interrupt::ArmRestart({"/bin/sh", "-c", "echo start > '" + marker + "'"});
    auto ok = Command("/bin/sh", {"-c", "trap '' TERM INT; sleep 30 & echo $! > '" + grandchild +
                                            "'; kill -TERM $PPID; sleep 2; kill -INT $PPID; wait"})
                  .Run();
    ::_exit(ok ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_LT(took, std::chrono::seconds(8)) << "the child was not ended by the second signal";
  EXPECT_EQ(testsupport::ReadFile(marker), "start\n");
  pid_t sleeper = std::atoi(testsupport::ReadFile(grandchild).c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(sleeper); })) << "the child's own child outlived the run";
}

// What is not a second request: a copy of the first signal within a second (GNU timeout sends
// its SIGTERM to the program and then to its own process group; systemd follows SIGTERM with
// SIGHUP), and a signal the run was started ignoring (a hang-up under nohup, however late). The
// child, a stop that takes 1.5 s to end in good order after SIGTERM, is not killed half-way.
TEST(Interrupt, CopiesAndIgnoredSignalsAreNoSecondRequest) {
  struct Case {
    const char* name;
    const char* sends;  // shell commands that signal the run ($PPID)
    bool nohup;
  } cases[] = {
      {"SIGTERM twice back to back", "kill -TERM $PPID; sleep 0.05; kill -TERM $PPID", false},
      {"SIGTERM, then SIGHUP 0.4 s later", "kill -TERM $PPID; sleep 0.4; kill -HUP $PPID", false},
      {"nohup: SIGTERM, then a hang-up 0.4 s later", "kill -TERM $PPID; sleep 0.4; kill -HUP $PPID", true},
      {"nohup: SIGTERM, then a hang-up 1.2 s later", "kill -TERM $PPID; sleep 1.2; kill -HUP $PPID", true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string ended = dir / "ended";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.nohup) ::signal(SIGHUP, SIG_IGN);
      interrupt::Install();
      // The sender ignores what the run passes on; the stop itself ends 1.5 s after SIGTERM.
      auto ok = Command("/bin/sh", {"-c", "trap 'sleep 1.5; echo ended > \"" + ended + "\"; exit 0' TERM; (trap '' TERM INT HUP; " +
                                              c.sends + ") & sleep 30 & wait"})
                    .Run();
      ::_exit(ok ? 12 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.name;
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << c.name;
    EXPECT_EQ(testsupport::ReadFile(ended), "ended\n") << c.name << ": the stop was killed half-way";
  }
}

// A run killed outright (SIGKILL from `timeout -k`, or to the run's process group, which the
// child left for its own) takes the program it waits for with it: the program does not go on
// unwatched.
TEST(Interrupt, ProgramEndsWithARunKilledOutright) {
  testsupport::TempDir dir;
  const std::string started = dir / "started";
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    interrupt::Install();
    auto ok = Command("/bin/sh", {"-c", "trap '' TERM INT HUP; echo $$ > '" + started + "'; exec sleep 30"}).Run();
    ::_exit(ok ? 12 : 13);
  }
  pid_t program = 0;
  ASSERT_TRUE(waitUntil([&] {
    program = std::atoi(testsupport::ReadFile(started).c_str());
    return program > 0 && testsupport::ReadFile("/proc/" + std::to_string(program) + "/cmdline").starts_with("sleep");
  }));
  ASSERT_EQ(::kill(run, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  const bool ended = waitUntil([&] { return !alive(program); });
  if (!ended) ::kill(program, SIGKILL);
  EXPECT_TRUE(ended) << "the program outlived the run that was waiting for it";
}

// A restart that does not end within its limit is killed with what it started, an error line in
// the log says so, and the run still ends by its signal. The restart holds standard input, output
// and error only, whatever the run inherited.
TEST(Interrupt, RestartIsBoundedAndHoldsOnlyTheStandardDescriptors) {
  testsupport::TempDir dir;
  const std::string out = dir / "stdout";
  const std::string fds = dir / "fds";
  const std::string sleeper = dir / "sleeper";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::close(o);
    ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 77);  // open across exec, as a careless caller leaves one
    interrupt::Install();
    interrupt::ArmRestart({"/bin/sh", "-c", "ls /proc/$$/fd > '" + fds + "'; sleep 30 & echo $! > '" + sleeper + "'; wait"},
                          std::chrono::milliseconds(1000));
    ::raise(SIGTERM);
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::string open = "\n" + testsupport::ReadFile(fds);
  EXPECT_NE(open.find("\n2\n"), std::string::npos) << open;
  EXPECT_EQ(open.find("\n77\n"), std::string::npos) << open;
  std::string log = testsupport::ReadFile(out);
  EXPECT_NE(log.find("\"level\":\"error\",\"msg\":\"Starting the agent again did not end within 1 s and was stopped: "
                     "run \\\"sh -c ls /proc/$$/fd"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"re("time":"2\d\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-5]\d(Z|[+-]\d\d:\d\d)"})re")))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  pid_t s = std::atoi(testsupport::ReadFile(sleeper).c_str());
  ASSERT_GT(s, 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(s); })) << "what the restart started outlived it";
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
