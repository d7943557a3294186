#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "helpers/descriptors.h"
#include "helpers/helpers.h"
#include "support/capturefd.h"
#include "support/env.h"
#include "support/fakebin.h"
#include "support/fs.h"
#include "support/logcapture.h"

namespace ks::helpers {
namespace {

using testsupport::CaptureFd;
using testsupport::FakeBin;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(Cmd, MissingProgramStartsNothingButIsLogged) {
  FakeBin bin(true);
  LogCapture logs;
  Cmd c = Command("snap", {"info", "amazon-ssm-agent"});
  c.Debug(true);
  auto [out, err] = c.Output();
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Text(err), "exec: \"snap\": executable file not found in $PATH");
  EXPECT_EQ(out, "");
  auto running = logs.Entries("Running: snap info amazon-ssm-agent");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["level"], "debug");

  auto st = Command("/nonexistent/dir/prog").Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Text(st.error()), "fork/exec /nonexistent/dir/prog: No such file or directory");
}

TEST(Cmd, SecretValueReachesProgramButNotLog) {
  FakeBin bin;
  bin.Add("agent");
  LogCapture logs;
  Cmd c = Command("agent", {"-register", "-code"});
  c.AddSecretArg("s3cr3t-code", "********");
  c.Debug(true);
  ASSERT_TRUE(c.Run());
  EXPECT_EQ(bin.Calls(), std::vector<std::string>{"agent -register -code s3cr3t-code"});
  EXPECT_EQ(logs.Entries("Running: agent -register -code ********").size(), 1u);
  EXPECT_EQ(logs.Text().find("s3cr3t-code"), std::string::npos);
}

// A NUL byte would cut the argument short where the program reads it: nothing starts, and the
// error does not show the value (it may be a secret).
TEST(Cmd, ArgumentWithANulByteStartsNothing) {
  FakeBin bin;
  bin.Add("agent");
  Cmd c = Command("agent", {"-register", "-code"});
  c.AddSecretArg(std::string("s3cr3t\0-code", 12), "********");
  auto st = c.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Text(st.error()), "exec: \"agent\": argument 3 holds a NUL byte, which a program cannot receive");
  EXPECT_TRUE(bin.Calls().empty());
}

TEST(Cmd, NoArgumentsLogsJustTheName) {
  FakeBin bin;
  bin.Add("hostname", "echo box1");
  LogCapture logs;
  Cmd c = Command("hostname");
  c.Debug(true);
  auto [out, err] = c.Output();
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "box1\n");
  EXPECT_EQ(logs.Entries("Running: hostname").size(), 1u);
  // Without Debug nothing is logged.
  LogCapture quiet;
  (void)Command("hostname").Output();
  EXPECT_EQ(quiet.Text(), "");
}

TEST(Cmd, QuietErrHidesStandardErrorInOutputMode) {
  FakeBin bin;
  bin.Add("snap", "echo partial; echo 'error: no snap found for \"amazon-ssm-agent\"' >&2; exit 1");
  for (bool quiet : {true, false}) {
    CaptureFd errStream(2);
    Cmd c = Command("snap", {"info", "amazon-ssm-agent"});
    c.QuietErr(quiet);
    auto [out, err] = c.Output();
    std::string shown = errStream.Take();
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::Text(err), "exit status 1");
    ASSERT_TRUE(errors::As<ExitError>(err));
    EXPECT_EQ(errors::As<ExitError>(err)->ExitCode(), 1);
    EXPECT_EQ(out, "partial\n");  // the bytes come back also on failure
    EXPECT_EQ(shown, quiet ? "" : "error: no snap found for \"amazon-ssm-agent\"\n") << quiet;
  }
}

TEST(Cmd, ChildSeesNullStdinInheritedEnvAndCwd) {
  FakeBin bin;
  bin.Add("probe", "cat; echo \"env=$KS_PROBE_VALUE\"; pwd; readlink /proc/self/fd/0");
  ScopedEnv env("KS_PROBE_VALUE", "from parent");
  TempDir cwd;
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto [out, err] = Command("probe").Output();
  std::filesystem::current_path(old);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "env=from parent\n" + std::filesystem::canonical(cwd.path()).string() + "\n/dev/null\n");
}

// Whatever this process holds open without close-on-exec (a library's socket, a file), the child
// starts with standard input, output and error only.
TEST(Cmd, ChildGetsOnlyTheThreeStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless library would
  ASSERT_GE(leaked, 3);
  FakeBin bin;
  bin.Add("probe", "for f in 0 1 2 " + std::to_string(leaked) + " " + std::to_string(leaked + 1) +
                       "; do [ -e /proc/$$/fd/$f ] && echo \"$f open\"; done; true");
  auto [out, err] = Command("probe").Output();
  ::close(leaked);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "0 open\n1 open\n2 open\n");
}

// As on a kernel before 5.9 (no close_range), with a descriptor limit as high as containers give:
// in a forked copy of this test, close_range fails with ENOSYS, and closing any descriptor from
// `killAbove` up kills the process, as no open descriptor is that high. A child that closed every
// number below the limit would die at once; one that closes the open ones only starts and sees
// just its standard descriptors. Gives the forked copy's wait status.
// `limitAbove`: the copy needs a limit above `killAbove` (exit status 90 where it cannot have one).
int RunWithoutCloseRange(const std::function<int()>& body, unsigned killAbove = 4096, bool limitAbove = true) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 1U << 20;  // fs.nr_open's default, where CAP_SYS_RESOURCE allows it
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = lim.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || (limitAbove && lim.rlim_cur <= killAbove)) ::_exit(90);
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, killAbove, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Cmd, WithoutCloseRangeOnlyTheOpenDescriptorsAreClosed) {
  FakeBin bin;
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);  // no close-on-exec
  ASSERT_GE(leaked, 100);
  bin.Add("probe", "for f in 0 1 2 " + std::to_string(leaked) + "; do [ -e /proc/$$/fd/$f ] && echo \"$f open\"; done; true");
  int status = RunWithoutCloseRange([] {
    auto [out, err] = Command("probe").Output();
    if (err) std::fprintf(stderr, "probe: %s\n", errors::Text(err).c_str());
    return !err && out == "0 open\n1 open\n2 open\n" ? 0 : 1;
  });
  ::close(leaked);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without /proc either (a bare chroot): every number below the limit, but not past 65536 (shown
// where the hard limit can be raised past it).
TEST(CloseDescriptors, WithoutProcTheLoopStopsAt65536) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: /proc is hidden in a mount namespace of its own";
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  int status = RunWithoutCloseRange(
      [leaked] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
          return 92;
        CloseDescriptors(3, ~0U);
        return ::fcntl(leaked, F_GETFD) == -1 && errno == EBADF ? 0 : 1;
      },
      65536, false);
  ::close(leaked);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Cmd, RunPassesOutputThroughAfterWhatWasBuffered) {
  FakeBin bin;
  bin.Add("dpkg", "echo 'Selecting previously unselected package'; echo 'warn' >&2; exit 2");
  CaptureFd outStream(1);
  std::fputs("buffered-before;", stdout);  // stays in stdio's buffer until the runner flushes
  auto st = Command("dpkg", {"-i", "/tmp/x.deb"}).Run();
  std::string shown = outStream.Take();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::Text(st.error()), "exit status 2");
  EXPECT_EQ(shown, "buffered-before;Selecting previously unselected package\n");
}

TEST(Cmd, EndedBySignal) {
  FakeBin bin;
  bin.Add("victim", "kill -KILL $$");
  auto [out, err] = Command("victim").Output();
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Text(err), "signal: killed");
  EXPECT_EQ(errors::As<ExitError>(err)->ExitCode(), -1);
}

TEST(Cmd, ArgumentsAreNeverInterpretedByAShell) {
  FakeBin bin;
  bin.Add("echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  auto [out, err] = Command("echoargs", {"a b", "$(id)", ";rm -rf /", "*"}).Output();
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "[a b][$(id)][;rm -rf /][*]");
}

TEST(Cmd, CapturedOutputIsBounded) {
  FakeBin bin;
  struct Case {
    std::string script;
    size_t limit;
    std::string error;  // empty: success
  } cases[] = {
      {"head -c 1048576 /dev/zero", Cmd::defaultOutputLimit, ""},
      {"head -c 1048577 /dev/zero", Cmd::defaultOutputLimit,
       "the output of \"big\" is larger than the limit of 1048576 bytes"},
      // a program that never stops writing ends too
      {"yes", Cmd::defaultOutputLimit, "the output of \"big\" is larger than the limit of 1048576 bytes"},
      {"printf 0123456789", 10, ""},
      {"printf 0123456789a", 10, "the output of \"big\" is larger than the limit of 10 bytes"},
  };
  for (const auto& c : cases) {
    bin.Add("big", c.script);
    Cmd cmd = Command("big");
    cmd.OutputLimit(c.limit);
    auto [out, err] = cmd.Output();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.script << ": " << errors::Text(err);
      continue;
    }
    ASSERT_TRUE(err) << c.script;
    EXPECT_EQ(errors::Text(err), c.error) << c.script;
    EXPECT_EQ(out, "");
  }
}

TEST(LookPath, SearchRules) {
  TempDir d;
  std::filesystem::create_directories(d / "a");
  std::filesystem::create_directories(d / "b");
  std::filesystem::create_directories(d / "b/dpkg");          // a directory is skipped
  testsupport::WriteFile(d / "a/rpm", "#!/bin/sh\n", 0644);      // not executable: skipped
  testsupport::WriteFile(d / "b/rpm", "#!/bin/sh\n", 0755);
  {
    ScopedEnv path("PATH", d / "a" + ":" + d / "b");
    EXPECT_EQ(LookPath("rpm").value(), d / "b/rpm");
    EXPECT_EQ(errors::Text(LookPath("dpkg").error()), "exec: \"dpkg\": executable file not found in $PATH");
    EXPECT_EQ(LookPath(d / "b/rpm").value(), d / "b/rpm");  // a path is only checked
    EXPECT_FALSE(LookPath(d / "a/rpm"));
  }
  {
    ScopedEnv path("PATH", d / "b/");  // an entry with a trailing "/" gives no doubled slash
    EXPECT_EQ(LookPath("rpm").value(), d / "b/rpm");
  }
  {
    ScopedEnv path("PATH", "");
    EXPECT_FALSE(LookPath("sh"));
  }
  {
    std::string old = std::filesystem::current_path();
    std::filesystem::current_path(d / "b");
    ScopedEnv path("PATH", ":/nonexistent");
    auto r = LookPath("rpm");
    std::filesystem::current_path(old);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::Text(r.error()), "exec: \"rpm\": cannot run executable found relative to current directory");
  }
}

TEST(SplitFilename, Table) {
  struct Case {
    std::string url, base, ext;
  } cases[] = {
      {"https://ec2-downloads-windows.s3.amazonaws.com/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb",
       "amazon-ssm-agent", ".deb"},
      {"https://h/x/archive.tar.gz", "archive.tar", ".gz"},
      {"https://h/.profile", ".profile", ""},
      {"https://h/README", "README", ""},
      {"https://h/dir/", "", ""},
      {"https://h/pkg.rpm?x=1", "pkg", ".rpm?x=1"},
      {"plainname.txt", "plainname", ".txt"},
  };
  for (const auto& c : cases) {
    auto [base, ext] = splitFilename(c.url);
    EXPECT_EQ(base, c.base) << c.url;
    EXPECT_EQ(ext, c.ext) << c.url;
  }
}

}  // namespace
}  // namespace ks::helpers
