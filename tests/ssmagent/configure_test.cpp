#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "helpers/interrupt.h"
#include "ssmagent/ssmagent.h"
#include "support/capturefd.h"
#include "support/env.h"
#include "support/fakebin.h"
#include "support/fs.h"
#include "support/fsizelimit.h"
#include "support/gpg.h"
#include "support/logcapture.h"
#include "support/servers.h"

namespace ks::ssmagent {
namespace {

using testsupport::CaptureFd;
using testsupport::FakeBin;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string fixtures = KS_FIXTURES_DIR;
const std::string secretCode = "Xq7p9-activation-code-SECRET";
const activation::Activation act{"2a3b4c5d-activation-id", secretCode, "eu-west-1"};
const std::string registered = fixtures + "/agent/registration-hybrid.json";

// The machine under a temporary root: fake snap, systemctl, agent, dpkg; the registration file
// and drop-in below the root.
struct Machine {
  FakeBin bin{true};  // nothing of the real machine's snap, systemctl, dpkg or rpm
  TempDir root;
  Options opts;
  Machine() {
    for (const char* tool : {"cat", "cp", "gpgv"}) bin.Link(tool);
    // Never the real download location.
    opts.packages.debURL = "http://127.0.0.1:1/amazon-ssm-agent.deb";
    opts.packages.rpmURL = "http://127.0.0.1:1/amazon-ssm-agent.rpm";
    opts.registrationFile = root / "var/lib/amazon/ssm/registration";
    opts.dropInDir = root / "etc/systemd/system/amazon-ssm-agent.service.d";
    opts.dropInFile = opts.dropInDir + "/proxy-override.conf";
    opts.snapDropInDir = root / "etc/systemd/system/snap.amazon-ssm-agent.amazon-ssm-agent.service.d";
    opts.snapDropInFile = opts.snapDropInDir + "/proxy-override.conf";
    std::filesystem::create_directories(root / "var/lib/amazon/ssm");
    std::string writeReg = "printf '{\"ManagedInstanceID\":\"mi-0fedcba9876543210\",\"Region\":\"eu-west-1\"}' > '" +
                           opts.registrationFile + "'";
    bin.Add("snap", "case \"$1\" in info) cat '" + file("snap.out") + "'; exit $(cat '" + file("snap.rc") +
                        "');; run) " + writeReg + ";; esac");
    bin.Add("systemctl", "if [ \"$1\" = show ]; then cat '" + file("show.out") + "'; fi");
    bin.Add("amazon-ssm-agent", writeReg);
    Snap("info-not-found.stdout", 1);
    Systemd("show-not-found.stdout");
  }
  std::string file(const std::string& name) const { return bin.dir() / name; }
  void Snap(const std::string& name, int rc = 0) {
    testsupport::WriteFile(file("snap.out"), testsupport::ReadFile(fixtures + "/snap/" + name));
    testsupport::WriteFile(file("snap.rc"), std::to_string(rc));
  }
  void Systemd(const std::string& name) {
    testsupport::WriteFile(file("show.out"), testsupport::ReadFile(fixtures + "/systemctl/" + name));
  }
  void Registered() { std::filesystem::copy_file(registered, opts.registrationFile); }
};

const std::string snapInfo = "snap info amazon-ssm-agent";
const std::string show = "systemctl show -p ActiveState -p LoadState amazon-ssm-agent";
const std::string reload = "systemctl daemon-reload";
const std::string registerArgs = " -register -id 2a3b4c5d-activation-id -region eu-west-1 -code " + secretCode;

TEST(Configure, EachStartingState) {
  struct Case {
    std::string name;
    std::string snap;  // snap info fixture; empty: not a snap
    std::string systemd;
    bool registeredBefore;
    std::vector<std::string> calls;
    std::string id;
  } cases[] = {
      {"systemd running, registered", "", "show-loaded-active.stdout", true,
       {snapInfo, show, snapInfo, "systemctl stop amazon-ssm-agent", reload, snapInfo, "systemctl start amazon-ssm-agent"},
       "mi-0123456789abcdef0"},
      {"systemd stopped, not registered", "", "show-loaded-inactive.stdout", false,
       {snapInfo, show, snapInfo, "amazon-ssm-agent" + registerArgs, reload, snapInfo, "systemctl start amazon-ssm-agent"},
       "mi-0fedcba9876543210"},
      {"systemd failed, registered", "", "show-loaded-failed.stdout", true,
       {snapInfo, show, reload, snapInfo, "systemctl start amazon-ssm-agent"}, "mi-0123456789abcdef0"},
      {"snap running, not registered", "info-installed-active.stdout", "show-not-found.stdout", false,
       {snapInfo, snapInfo, "snap stop amazon-ssm-agent", snapInfo, "snap run amazon-ssm-agent" + registerArgs, reload,
        snapInfo, "snap start amazon-ssm-agent"},
       "mi-0fedcba9876543210"},
      {"snap stopped, registered", "info-installed-stopped.stdout", "show-not-found.stdout", true,
       {snapInfo, reload, snapInfo, "snap start amazon-ssm-agent"}, "mi-0123456789abcdef0"},
  };
  for (const auto& c : cases) {
    Machine m;
    if (!c.snap.empty()) m.Snap(c.snap);
    m.Systemd(c.systemd);
    if (c.registeredBefore) m.Registered();
    LogCapture logs;
    CaptureFd out(1);
    auto id = Configure(act, ProxyConfig{}, m.opts);
    std::string shown = out.Take();
    ASSERT_TRUE(id) << c.name << ": " << errors::Text(id.error());
    EXPECT_EQ(*id, c.id) << c.name;
    EXPECT_EQ(m.bin.Calls(), c.calls) << c.name;
    EXPECT_EQ(testsupport::ReadFile(m.opts.dropInFile), "[Service]\n\n\n\n") << c.name;
    // a snap's daemon reads only its own unit's drop-ins
    EXPECT_EQ(std::filesystem::exists(m.opts.snapDropInDir), !c.snap.empty()) << c.name;
    if (!c.snap.empty()) {
      EXPECT_EQ(testsupport::ReadFile(m.opts.snapDropInFile), "[Service]\n\n\n\n") << c.name;
    }
    EXPECT_EQ(logs.Text().find(secretCode), std::string::npos) << c.name;
    EXPECT_EQ(shown.find(secretCode), std::string::npos) << c.name;
    if (!c.registeredBefore) {
      int shownMasked = 0;
      for (const auto& line : logs.Lines()) {
        if (line.find(" -register -id 2a3b4c5d-activation-id -region eu-west-1 -code ********\"") != std::string::npos) {
          ++shownMasked;
        }
      }
      EXPECT_EQ(shownMasked, 1) << c.name;
    }
  }
}

TEST(Configure, NotInstalledInstallsTheVerifiedPackageFirst) {
  Machine m;
  testsupport::SigningKey key;
  ASSERT_TRUE(key.ok());
  const std::string pkg = "!<arch>\ndebian-binary   2.0\n" + std::string(2048, 'p');
  testsupport::StaticServer server;
  server.Serve("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb", pkg);
  server.Serve("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb.sig", key.Sign(pkg));
  // Installing the package makes the unit known to systemd, stopped.
  m.bin.Add("dpkg", "cp '" + fixtures + "/systemctl/show-loaded-inactive.stdout' '" + m.file("show.out") + "'");
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  m.opts.packages.osRelease = fixtures + "/os-release/ubuntu-22.04";
  m.opts.packages.debURL = server.URL("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb");
  m.opts.packages.keyring = key.Keyring();
  LogCapture logs;

  auto id = Configure(act, ProxyConfig{"", "", "localhost,169.254.169.254"}, m.opts);
  ASSERT_TRUE(id) << errors::Text(id.error());
  EXPECT_EQ(*id, "mi-0fedcba9876543210");
  auto calls = m.bin.Calls();
  ASSERT_EQ(calls.size(), 10u);
  // from the private folder in which the package was verified
  EXPECT_TRUE(calls[2].starts_with("dpkg -i " + tmp.path() + "/ks-installer-")) << calls[2];
  EXPECT_NE(calls[2].find("/amazon-ssm-agent-"), std::string::npos) << calls[2];
  calls[2] = "dpkg";
  EXPECT_EQ(calls, (std::vector<std::string>{snapInfo, show, "dpkg", snapInfo, show, snapInfo,
                                             "amazon-ssm-agent" + registerArgs, reload, snapInfo,
                                             "systemctl start amazon-ssm-agent"}));
  EXPECT_EQ(logs.Entries("Trying to install SSM agent...").size(), 1u);
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  EXPECT_EQ(logs.Text().find(secretCode), std::string::npos);
}

TEST(Configure, NoPackageManagerIsUnsupported) {
  Machine m;
  m.opts.packages.osRelease = fixtures + "/os-release/alpine-3.23";
  LogCapture logs;
  auto id = Configure(act, ProxyConfig{}, m.opts);
  ASSERT_FALSE(id);
  EXPECT_EQ(errors::Text(id.error()), "Unsupported Linux type");
  EXPECT_EQ(logs.Entries("Trying to install SSM agent...").size(), 1u);
  EXPECT_EQ(m.bin.Calls(), (std::vector<std::string>{snapInfo, show}));

  // The same machine with dpkg on the search path gets the Debian manager (and its download).
  m.bin.Add("dpkg");
  id = Configure(act, ProxyConfig{}, m.opts);
  ASSERT_FALSE(id);
  EXPECT_NE(errors::Text(id.error()).find("127.0.0.1:1"), std::string::npos) << errors::Text(id.error());
}

TEST(Configure, RegistrationFileWithoutIdentifierStopsTheRunAfterTheStop) {
  Machine m;
  m.Systemd("show-loaded-active.stdout");
  testsupport::WriteFile(m.opts.registrationFile, "{\"Region\":\"us-east-1\"}");
  auto id = Configure(act, ProxyConfig{}, m.opts);
  ASSERT_FALSE(id);
  EXPECT_EQ(errors::Text(id.error()), "Missing instance ID in the SSM agent registration file");
  EXPECT_EQ(m.bin.Calls(), (std::vector<std::string>{snapInfo, show, snapInfo, "systemctl stop amazon-ssm-agent"}));
  // A failure is not an interruption: the agent stays as the failure left it.
  EXPECT_FALSE(helpers::interrupt::RestartArmed());
}

TEST(Configure, RegistrationThatWritesNoFileGivesAnEmptyIdentifier) {
  Machine m;
  m.Systemd("show-loaded-inactive.stdout");
  m.bin.Add("amazon-ssm-agent", "exit 0");
  auto id = Configure(act, ProxyConfig{}, m.opts);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
}

TEST(Configure, AgentMissingAfterInstall) {
  Machine m;
  m.Systemd("show-loaded-inactive.stdout");
  std::filesystem::remove(m.bin.dir() / "bin/amazon-ssm-agent");
  auto id = Configure(act, ProxyConfig{}, m.opts);
  ASSERT_FALSE(id);
  EXPECT_EQ(errors::Text(id.error()),
            "Failed to find Amazon SSM agent executable: exec: \"amazon-ssm-agent\": executable file not found in $PATH");
}

TEST(Configure, HostileProxyRefusedBeforeAnythingChanges) {
  Machine m;
  m.Systemd("show-loaded-active.stdout");
  auto id = Configure(act, ProxyConfig{"http://p:3128\nExecStartPre=/bin/sh -c 'id'", "", ""}, m.opts);
  ASSERT_FALSE(id);
  EXPECT_TRUE(m.bin.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(m.opts.dropInDir));
}

TEST(GetInstanceId, RegistrationFileCases) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string id, error;               // error empty: success
  } cases[] = {
      {"absent", std::nullopt, "", ""},
      {"agent's own file", testsupport::ReadFile(registered), "mi-0123456789abcdef0", ""},
      {"other letter case", "{\"managedinstanceid\":\"mi-1\",\"REGION\":\"x\"}", "mi-1", ""},
      {"empty identifier", "{\"ManagedInstanceID\":\"\"}", "", ""},
      {"null identifier", "{\"ManagedInstanceID\":null}", "", "Missing instance ID in the SSM agent registration file"},
      {"no identifier", "{\"Region\":\"us-east-1\"}", "", "Missing instance ID in the SSM agent registration file"},
      {"JSON null", "null", "", "Missing instance ID in the SSM agent registration file"},
      {"not JSON", "ManagedInstanceID=mi-1", "", "parsing registration data: "},
      {"array", "[\"mi-1\"]", "", "parsing registration data: "},
      {"number", "{\"ManagedInstanceID\":12}", "", "parsing registration data: "},
  };
  for (const auto& c : cases) {
    TempDir root;
    Options opts;
    opts.registrationFile = root / "registration";
    if (c.content) testsupport::WriteFile(opts.registrationFile, *c.content, 0600);
    auto id = getInstanceId(opts);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << errors::Text(id.error());
      EXPECT_EQ(*id, c.id) << c.name;
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(errors::Text(id.error()).starts_with(c.error)) << c.name << ": " << errors::Text(id.error());
    auto rv = errors::As<errors::RVError>(id.error());
    ASSERT_TRUE(rv) << c.name;
    auto fields = rv->GetMergedFields();
    EXPECT_EQ(fields["filename"], opts.registrationFile) << c.name;
    EXPECT_EQ(fields["registration_data"], *c.content) << c.name;
  }

  TempDir root;
  Options opts;
  opts.registrationFile = root.path();  // a directory: reading fails
  auto unreadable = getInstanceId(opts);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(errors::Text(unreadable.error()), "reading registration file: read " + root.path() + ": Is a directory");
}

TEST(GetInstanceId, RegistrationFileLargerThanItsLimit) {
  TempDir root;
  Options opts;
  opts.registrationFile = root / "registration";
  std::string padded = "{\"ManagedInstanceID\":\"mi-1\",\"x\":\"";
  padded += std::string(registrationFileLimit - padded.size() - 2, 'a') + "\"}";
  ASSERT_EQ(padded.size(), registrationFileLimit);
  testsupport::WriteFile(opts.registrationFile, padded, 0600);
  auto fits = getInstanceId(opts);
  ASSERT_TRUE(fits) << errors::Text(fits.error());
  EXPECT_EQ(*fits, "mi-1");
  testsupport::WriteFile(opts.registrationFile, padded + " ", 0600);
  auto big = getInstanceId(opts);
  ASSERT_FALSE(big);
  EXPECT_EQ(errors::Text(big.error()), "reading registration file: the registration file " + opts.registrationFile +
                                           " is larger than the limit of 65536 bytes");
}

// ---- the proxy drop-in ----

struct DropIn : ::testing::Test {
  FakeBin bin;
  TempDir root;
  Options opts;
  mode_t oldMask = ::umask(022);
  DropIn() {
    bin.Add("systemctl");
    opts.dropInDir = root / "etc/systemd/system/amazon-ssm-agent.service.d";
    opts.dropInFile = opts.dropInDir + "/proxy-override.conf";
    opts.snapDropInDir = root / "etc/systemd/system/snap.amazon-ssm-agent.amazon-ssm-agent.service.d";
    opts.snapDropInFile = opts.snapDropInDir + "/proxy-override.conf";
  }
  ~DropIn() override { ::umask(oldMask); }
};

// For a snap agent both files get the same bytes and modes, before the one reload; a failure
// writing the snap's file is named like the other's and no reload runs.
TEST_F(DropIn, SnapAgentGetsTheSameFileForItsOwnUnit) {
  const ProxyConfig proxy{"http://u:p%40ss@proxy:3128", "", "localhost"};
  ASSERT_TRUE(configureProxy(proxy, opts, true));
  for (const auto& [dir, file] : {std::pair{opts.dropInDir, opts.dropInFile}, {opts.snapDropInDir, opts.snapDropInFile}}) {
    EXPECT_EQ(testsupport::ReadFile(file), dropInContent(proxy)) << file;
    EXPECT_EQ(testsupport::FileMode(file), 0640u) << file;
    EXPECT_EQ(testsupport::FileMode(dir), 0750u) << file;
  }
  EXPECT_EQ(bin.Calls(), std::vector<std::string>{"systemctl daemon-reload"});

  std::filesystem::remove_all(opts.snapDropInDir);
  testsupport::WriteFile(opts.snapDropInDir, "a file where the folder goes");
  auto failed = configureProxy(proxy, opts, true);
  ASSERT_FALSE(failed);
  EXPECT_NE(errors::Text(failed.error()).find("creating ssm agent systemd configuration directory"), std::string::npos)
      << errors::Text(failed.error());
  EXPECT_EQ(bin.Calls().size(), 1u) << "no reload after a failed write";
}

TEST_F(DropIn, BytesAndModes) {
  struct Case {
    std::string name;
    ProxyConfig proxy;
    std::string content;
  } cases[] = {
      {"no proxy", {}, "[Service]\n\n\n\n"},
      {"only NoProxy", {"", "", "localhost,127.0.0.1,.internal"},
       "[Service]\n\n\nEnvironment=\"no_proxy=localhost,127.0.0.1,.internal\"\n"},
      {"all three", {"http://proxy.corp:3128", "http://user:p%40ss@proxy.corp:3129", "169.254.169.254"},
       "[Service]\nEnvironment=\"http_proxy=http://proxy.corp:3128\"\n"
       "Environment=\"https_proxy=http://user:p%%40ss@proxy.corp:3129\"\nEnvironment=\"no_proxy=169.254.169.254\"\n"},
      {"hostile", {"http://u:a\\b\"c%d@h:1", "http://h:2\" \"LD_PRELOAD=/tmp/x.so", "%n%H;$(id)"},
       "[Service]\nEnvironment=\"http_proxy=http://u:a\\\\b\\\"c%%d@h:1\"\n"
       "Environment=\"https_proxy=http://h:2\\\" \\\"LD_PRELOAD=/tmp/x.so\"\n"
       "Environment=\"no_proxy=%%n%%H;$(id)\"\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(configureProxy(c.proxy, opts)) << c.name;
    EXPECT_EQ(testsupport::ReadFile(opts.dropInFile), c.content) << c.name;
    EXPECT_EQ(testsupport::FileMode(opts.dropInFile), 0640u) << c.name;
    EXPECT_EQ(testsupport::FileMode(opts.dropInDir), 0750u) << c.name;
    std::filesystem::remove(opts.dropInFile);
  }
  EXPECT_EQ(bin.Calls(), std::vector<std::string>(4, "systemctl daemon-reload"));
}

TEST_F(DropIn, RewriteTruncatesAndKeepsPermissions) {
  std::filesystem::create_directories(opts.dropInDir);
  ::chmod(opts.dropInDir.c_str(), 0700);
  testsupport::WriteFile(opts.dropInFile, std::string(500, '#'), 0600);
  ASSERT_TRUE(configureProxy(ProxyConfig{}, opts));
  EXPECT_EQ(testsupport::ReadFile(opts.dropInFile), "[Service]\n\n\n\n");
  EXPECT_EQ(testsupport::FileMode(opts.dropInFile), 0600u);
  EXPECT_EQ(testsupport::FileMode(opts.dropInDir), 0700u);
}

TEST_F(DropIn, PasswordNeverLeftOpenToOthers) {
  struct Case {
    std::string name;
    ProxyConfig proxy;
    mode_t fileBefore, dirBefore, fileAfter, dirAfter;
  } cases[] = {
      {"password, open file and folder", {"http://u:pw@h:1", "", ""}, 0666, 0777, 0640, 0750},
      {"password, narrower modes stay", {"", "u:pw@h:2", ""}, 0600, 0700, 0600, 0700},
      {"password, group write removed", {"http://u:pw@h:1", "", ""}, 0660, 0770, 0640, 0750},
      {"no password, modes as they were", {"http://h:1", "", ""}, 0644, 0755, 0644, 0755},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(opts.dropInDir);
    testsupport::WriteFile(opts.dropInFile, "old", c.fileBefore);
    ::chmod(opts.dropInFile.c_str(), c.fileBefore);
    ::chmod(opts.dropInDir.c_str(), c.dirBefore);
    ASSERT_TRUE(configureProxy(c.proxy, opts)) << c.name;
    EXPECT_EQ(testsupport::FileMode(opts.dropInFile), c.fileAfter) << c.name;
    EXPECT_EQ(testsupport::FileMode(opts.dropInDir), c.dirAfter) << c.name;
    EXPECT_EQ(testsupport::ReadFile(opts.dropInFile), dropInContent(c.proxy)) << c.name;
    EXPECT_EQ(testsupport::ListDir(opts.dropInDir), std::vector<std::string>{"proxy-override.conf"}) << c.name;
  }
}

TEST_F(DropIn, FailedWriteKeepsTheOldDropIn) {
  std::filesystem::create_directories(opts.dropInDir);
  testsupport::WriteFile(opts.dropInFile, "[Service]\nEnvironment=\"http_proxy=http://old:1\"\n\n\n", 0640);
  const std::string before = testsupport::ReadFile(opts.dropInFile);
  // A file-size limit fails the write as a full file system would.
  auto ok = [&] {
    testsupport::FileSizeLimit full(64);
    return configureProxy(ProxyConfig{"http://" + std::string(100, 'p') + ":3128", "", ""}, opts);
  }();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(errors::Text(ok.error()).starts_with("executing systemd configuration template: write ")) << errors::Text(ok.error());
  EXPECT_EQ(testsupport::ReadFile(opts.dropInFile), before);
  EXPECT_EQ(testsupport::ListDir(opts.dropInDir), std::vector<std::string>{"proxy-override.conf"});
  EXPECT_TRUE(bin.Calls().empty());  // no reload of a configuration that did not change
}

TEST(SystemdQuote, NoValueEndsItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a%b", "a%%b"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"a\nExecStartPre=/bin/id", "a\\x0aExecStartPre=/bin/id"},
      {"x\ry\tz\x7f", "x\\x0dy\\x09z\\x7f"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(systemdQuote(in), want) << in;
    EXPECT_EQ(systemdQuote(in).find_first_of("\r\n"), std::string::npos) << in;
  }
}

TEST_F(DropIn, FailuresNameTheirStep) {
  testsupport::WriteFile(root / "etc", "a file where a directory belongs");
  auto ok = configureProxy(ProxyConfig{}, opts);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(errors::Text(ok.error()).starts_with("creating ssm agent systemd configuration directory: "));
  EXPECT_EQ(errors::As<errors::RVError>(ok.error())->GetMergedFields()["directory"], opts.dropInDir);

  std::filesystem::remove(root / "etc");
  std::filesystem::create_directories(opts.dropInFile);  // a directory in the file's place
  ok = configureProxy(ProxyConfig{}, opts);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(errors::Text(ok.error()).starts_with("opening ssm agent systemd configuration file: "));

  std::filesystem::remove(opts.dropInFile);
  bin.Add("systemctl", "exit 1");
  ok = configureProxy(ProxyConfig{}, opts);
  ASSERT_FALSE(ok);
  EXPECT_EQ(errors::Text(ok.error()), "reloading systemctl service config: exit status 1");
}

TEST_F(DropIn, DebugLineMasksPasswords) {
  LogCapture logs;
  ProxyConfig proxy{"http://alice:s3cret@proxy:3128", "bob:pa@ss/word@proxy:3129", "localhost"};
  ASSERT_TRUE(configureProxy(proxy, opts));
  auto entries = logs.Entries("proxy set successfully in systemd config");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["filename"], opts.dropInFile);
  EXPECT_EQ(entries[0]["proxy_config"].dump(),
            R"({"HTTPProxy":"http://alice:********@proxy:3128","HTTPSProxy":"bob:********@proxy:3129","NoProxy":"localhost"})");
  EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(logs.Text().find("pa@ss"), std::string::npos);
  // The drop-in itself carries the real values.
  EXPECT_NE(testsupport::ReadFile(opts.dropInFile).find("http://alice:s3cret@proxy:3128"), std::string::npos);
}

TEST(MaskProxyPassword, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://user:pw@proxy:3128", "http://user:********@proxy:3128"},
      {"https://user:@proxy", "https://user:********@proxy"},
      {"user:pw@proxy:3128", "user:********@proxy:3128"},
      {"http://user:p/w@proxy", "http://user:********@proxy"},
      {"localhost,.corp", "localhost,.corp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskProxyPassword(in), want) << in;
}

TEST(ProxyConfig, ValidateRefusesControlCharactersWithoutEchoingThem) {
  struct Case {
    ProxyConfig proxy;
    std::string flag;  // empty: valid
  } cases[] = {
      {{"http://u:p%40ss@h:1", "http://h\\x\"y", "a, b"}, ""},
      {{"http://u:secretpw@h:1\nExecStartPre=/bin/id", "", ""}, "--http-proxy"},
      {{"", "http://h:1\r", ""}, "--https-proxy"},
      {{"", "", "a\tsecretpw"}, "--no-proxy"},
      {{"", "", std::string("x\x7f") + "secretpw"}, "--no-proxy"},
      // systemd would drop these assignments, leaving the agent without its proxy
      {{"http://u:secretpw\xDA@h:1", "", ""}, "--http-proxy"},
      {{"", "http://u:secretpw\xC0\xAF@h:1", ""}, "--https-proxy"},
      {{"", "", "h\xED\xA0\x80secretpw"}, "--no-proxy"},
      {{"http://u:p\xC3\xA4ss@h:1", "http://\xE2\x82\xAC.example", "\xF0\x9F\x98\x80"}, ""},
  };
  for (const auto& c : cases) {
    auto ok = c.proxy.Validate();
    if (c.flag.empty()) {
      EXPECT_TRUE(ok);
      continue;
    }
    ASSERT_FALSE(ok) << c.flag;
    std::string text = errors::Text(ok.error());
    EXPECT_NE(text.find(c.flag), std::string::npos) << text;
    EXPECT_EQ(text.find("secretpw"), std::string::npos) << text;
    auto rv = errors::As<errors::RVError>(ok.error());
    ASSERT_TRUE(rv);
    for (const auto& [k, v] : rv->GetMergedFields()) EXPECT_EQ(v.dump().find("secretpw"), std::string::npos) << k;
  }
}

TEST(ProxyConfig, SetEnvChangesOnlyGivenSettings) {
  ScopedEnv a("HTTP_PROXY", "http://inherited:1"), b("HTTPS_PROXY", std::nullopt), c("NO_PROXY", std::nullopt);
  ProxyConfig{}.SetEnv();
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://inherited:1");
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
  ProxyConfig{"", "http://u:p@h:2", "localhost"}.SetEnv();
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://inherited:1");
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://u:p@h:2");
  EXPECT_STREQ(std::getenv("NO_PROXY"), "localhost");
}

}  // namespace
}  // namespace ks::ssmagent
