// The command as a whole: run step, help/version/failure output, blanking of the API key, and
// the built program's streams and exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/cmd.h"
#include "config/config.h"
#include "run_binary.h"
#include "support/fs.h"

namespace ks::cmd {
namespace {

const std::string kHelp = std::string("Usage:\n") +
    "  ks-installer API_KEY [PLAN_ID_1 [PLAN_ID_2 ...]] [flags]\n"
    "\n"
    "Flags:\n"
    "      --allow-reboot                       Reboot machine after update. Deprecated: use reboot-policy flag.\n"
    "      --azure-resource-group-name string   Azure resource group name. This parameter will override Azure metadata.\n"
    "      --azure-subscription-id string       Azure Subscription ID. This parameter will override Azure metadata.\n"
    "      --azure-subscription-name string     Azure Subscription name\n"
    "      --description string                 Machine description\n"
    "  -h, --help                               help for ks-installer\n"
    "      --http-proxy string                  Proxy URL for http:// protocol\n"
    "      --https-proxy string                 Proxy URL for https:// protocol\n"
    "      --machine-name string                Custom machine name\n"
    "      --metadata map                       Custom machine metadata\n"
    "      --no-proxy string                    URLs/IPs to skip proxy for\n"
    "      --provider string                    The machine's cloud provider. Available values: AWS, Azure, GCP, IBM, "
    "Other. If not specified ks-installer tries to discover it automatically or sets to Other if the discovering "
    "process fails.\n"
    "      --reboot-policy string               Reboot policy machine after update. Available values: NEVER, "
    "IF_NEEDED, ALWAYS.\n";
const std::string kVersionLine =
    "      --version                            version for ks-installer\n";

TEST(Help, ExactText) {
  EXPECT_EQ(helpText(true), kHelp + kVersionLine);
  EXPECT_EQ(helpText(false), kHelp);
}

// Runs executeArgs on mutable copies of `args`, capturing both streams and the run step's input.
struct harness {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::string out, err;
  int runs = 0;
  std::string key;
  std::vector<std::string> plans;
  flags seen;
  errors::Err runResult;

  errors::Status exec(std::vector<std::string> args, std::string_view version = "1.2.3") {
    storage = std::move(args);
    argv.clear();
    for (auto& s : storage) argv.push_back(s.data());
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    std::FILE* o = open_memstream(&outBuf, &outLen);
    std::FILE* e = open_memstream(&errBuf, &errLen);
    runFunc run = [this](const std::string& k, const std::vector<std::string>& p, flags& f) -> errors::Status {
      ++runs;
      key = k;
      plans = p;
      seen = f;
      if (runResult) return std::unexpected(runResult);
      return {};
    };
    errors::Status st = executeArgs(argv, version, run, o, e);
    std::fclose(o);
    std::fclose(e);
    out.assign(outBuf, outLen);
    err.assign(errBuf, errLen);
    std::free(outBuf);
    std::free(errBuf);
    return st;
  }
};

TEST(Execute, RunStepGetsKeyPlansAndRecord) {
  harness h;
  ASSERT_TRUE(h.exec({"--description", "d", "SECRET", "p1", "--allow-reboot", "--", "p2"}));
  EXPECT_EQ(h.runs, 1);
  EXPECT_EQ(h.key, "SECRET");
  EXPECT_EQ(h.plans, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(h.seen.description.val, "d");
  EXPECT_TRUE(h.seen.reboot);
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.err, "");
}

TEST(Execute, EmptyKeyStillRuns) {
  harness h;
  ASSERT_TRUE(h.exec({""}));
  EXPECT_EQ(h.runs, 1);
  EXPECT_EQ(h.key, "");
  EXPECT_TRUE(h.plans.empty());
}

TEST(Execute, KeyIsBlankedInPlaceAfterBeingCopied) {
  struct blankCase {
    std::vector<std::string> args;
    std::string key;
    std::vector<std::string> after;
  };
  const std::vector<blankCase> cases = {
      {{"SECRET", "p1"}, "SECRET", {"xxxxxx", "p1"}},
      {{"--provider", "SECRET", "KEY", "SECRET"}, "KEY", {"--provider", "SECRET", "xxx", "SECRET"}},
      {{"--", "-S3CR3T", "p"}, "-S3CR3T", {"--", "xxxxxxx", "p"}},
      {{"-h", "SECRET"}, "", {"-h", "xxxxxx"}},  // help does not run, the key is blanked all the same
  };
  for (const auto& c : cases) {
    harness h;
    ASSERT_TRUE(h.exec(c.args));
    EXPECT_EQ(h.key, c.key);
    std::vector<std::string> after(h.argv.begin(), h.argv.end());
    EXPECT_EQ(after, c.after);
  }
  char arg[] = "abc\0def";
  scrubArg(arg);
  EXPECT_EQ(std::string(arg, sizeof arg), std::string("xxx\0def\0", 8));
}

// Proxy passwords given as flags leave the process list too; what the run gets is unchanged.
TEST(Execute, ProxyPasswordsAreBlankedInPlaceAfterBeingCopied) {
  harness h;
  ASSERT_TRUE(h.exec({"--https-proxy", "http://user:pa55@proxy.example:3128", "KEY",
                      "--http-proxy=ops:p@ss/w@proxy:8080", "--no-proxy", "localhost,.internal"}));
  EXPECT_EQ(std::vector<std::string>(h.argv.begin(), h.argv.end()),
            (std::vector<std::string>{"--https-proxy", "http://user:xxxx@proxy.example:3128", "xxx",
                                      "--http-proxy=ops:xxxxxx@proxy:8080", "--no-proxy", "localhost,.internal"}));
  EXPECT_EQ(h.seen.proxyConfig.HTTPSProxy, "http://user:pa55@proxy.example:3128");
  EXPECT_EQ(h.seen.proxyConfig.HTTPProxy, "ops:p@ss/w@proxy:8080");

  struct Case {
    std::string arg, after;
  } cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},   {"user@proxy:3128", "user@proxy:3128"},
      {"u:@proxy", "u:@proxy"},                     {"https://a:b@c@d:1", "https://a:xxx@d:1"},
      {"", ""},                                     {"plan-1", "plan-1"},
  };
  for (auto c : cases) {
    scrubProxyPassword(c.arg.data());
    EXPECT_EQ(c.arg, c.after);
  }
}

TEST(Execute, HelpWinsOverVersionAndArgumentCount) {
  for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"--help", "--version"}, {"K", "--help", "p"}}) {
    harness h;
    ASSERT_TRUE(h.exec(args));
    EXPECT_EQ(h.out, kHelp + kVersionLine);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.runs, 0);
  }
}

TEST(Execute, Version) {
  harness h;
  ASSERT_TRUE(h.exec({"--version", "KEY"}));
  EXPECT_EQ(h.out, "ks-installer version 1.2.3\n");
  EXPECT_EQ(h.runs, 0);
  harness noVersion;
  EXPECT_FALSE(noVersion.exec({"--version"}, ""));
  EXPECT_EQ(noVersion.err, "Error: unknown flag: --version\n" + kHelp + "\n");
}

TEST(Execute, FailureOutputLayout) {
  struct failCase {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<failCase> cases = {
      {{}, "requires at least 1 arg(s), only received 0"},
      {{"--provider", "AWS"}, "requires at least 1 arg(s), only received 0"},
      {{"-h", "--bogus"}, "unknown flag: --bogus"},
      {{"KEY", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"KEY", "--metadata", "a"},
       "invalid argument \"a\" for \"--metadata\" flag: invalid map format, should be \"a=b,c=d\" or a=b,c=d"},
  };
  for (const auto& c : cases) {
    harness h;
    errors::Status st = h.exec(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::Text(st.error()), c.text);
    EXPECT_EQ(h.err, "Error: " + c.text + "\n" + kHelp + kVersionLine + "\n");
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(h.runs, 0);
  }
}

TEST(Execute, RunErrorIsReturnedUnchangedAndPrinted) {
  harness h;
  h.runResult = errors::WithContext(errors::Plain("boom"), "registering");
  errors::Status st = h.exec({"KEY"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), h.runResult);
  EXPECT_EQ(h.err, "Error: registering: boom\n" + kHelp + kVersionLine + "\n");
}

// ----- the built program -----

std::string programHelp() { return config::Version.empty() ? kHelp : kHelp + kVersionLine; }

TEST(Program, StreamsAndExitStatus) {
  struct programCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errText;  // failure text, or empty for no standard error output
  };
  const std::vector<programCase> cases = {
      {{}, 1, "", "requires at least 1 arg(s), only received 0"},
      {{"--bogus", "KEY"}, 1, "", "unknown flag: --bogus"},
      {{"KEY", "--metadata", "a=b=c"}, 1, "",
       "invalid argument \"a=b=c\" for \"--metadata\" flag: invalid map format, should be \"a=b,c=d\" or a=b,c=d"},
      {{"KEY", "--allow-reboot=maybe"}, 1, "",
       "invalid argument \"maybe\" for \"--allow-reboot\" flag: not a boolean value, use one of 1, t, T, TRUE, "
       "true, True, 0, f, F, FALSE, false, False"},
      {{"--help"}, 0, programHelp(), ""},
      {{"KEY", "-h", "--version"}, 0, programHelp(), ""},
  };
  for (const auto& c : cases) {
    testing::runResult r = testing::runInstaller(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.errText.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err, "Error: " + c.errText + "\n" + programHelp() + "\n" + c.errText + "\n");
  }
}

TEST(Program, Version) {
  testing::runResult r = testing::runInstaller({"--version"});
  if (config::Version.empty()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --version\n"));
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ks-installer version " + std::string(config::Version) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// While the run waits for the service, the process list must not show the API key.
TEST(Program, KeyIsHiddenFromProcessListDuringRun) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::vector<std::string> env{"KS_INTEGRATOR_API_URL=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.ends_with("_proxy") || name == "ks_integrator_api_url") continue;
    env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  const std::string key = "K3y-0f-the-t3st-" + std::to_string(getpid());
  std::string path = testing::installerPath(), keyArg = key, plan = "plan-1";
  std::vector<char*> argv{path.data(), keyArg.data(), plan.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // Wait for the program to call the service (it then holds the key in memory only) or to end.
  int conn = -1;
  bool exited = false;
  while (conn < 0 && !exited) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    int status = 0;
    if (conn < 0 && waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  if (exited) {
    close(lfd);
    GTEST_SKIP() << "the run ended before it contacted the service";
  }
  std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(conn);
  close(lfd);
  EXPECT_EQ(cmdline, path + '\0' + std::string(key.size(), 'x') + '\0' + "plan-1" + '\0');
}

}  // namespace
}  // namespace ks::cmd
