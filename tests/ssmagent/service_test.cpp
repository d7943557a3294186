#include <gtest/gtest.h>

#include "helpers/interrupt.h"
#include "ssmagent/ssmagent.h"
#include "support/fakebin.h"
#include "support/fs.h"
#include "support/logcapture.h"

namespace ks::ssmagent {
namespace {

using testsupport::FakeBin;
using testsupport::LogCapture;

const std::string fixtures = KS_FIXTURES_DIR;

// snap and systemctl that print what the test put into files.
struct FakeManagers {
  FakeBin bin;
  // The scripts read their answer files each time they run, so a test can change an answer later
  // without adding the script again. Any other subcommand, such as snap start or systemctl stop,
  // skips the if and exits 0, which makes it succeed. The starting state is neither a snap nor a
  // systemd unit.
  FakeManagers() {
    bin.Add("snap", "if [ \"$1\" = info ]; then cat '" + file("snap.out") + "'; exit $(cat '" + file("snap.rc") + "'); fi");
    bin.Add("systemctl", "if [ \"$1\" = show ]; then cat '" + file("show.out") + "'; exit $(cat '" + file("show.rc") + "'); fi");
    NotSnap();
    Systemd(fixtures + "/systemctl/show-not-found.stdout");
  }
  std::string file(const std::string& name) const { return bin.dir() / name; }
  // Sets both the text and the exit code of the next snap info. The two belong together, because
  // the script reads its exit code from the second file.
  void Snap(const std::string& stdoutFile, int rc = 0) {
    testsupport::WriteFile(file("snap.out"), testsupport::ReadFile(stdoutFile));
    testsupport::WriteFile(file("snap.rc"), std::to_string(rc));
  }
  void SnapText(const std::string& text) {
    testsupport::WriteFile(file("snap.out"), text);
    testsupport::WriteFile(file("snap.rc"), "0");
  }
  void NotSnap() { Snap(fixtures + "/snap/info-not-found.stdout", 1); }
  void Systemd(const std::string& stdoutFile, int rc = 0) {
    testsupport::WriteFile(file("show.out"), testsupport::ReadFile(stdoutFile));
    testsupport::WriteFile(file("show.rc"), std::to_string(rc));
  }
  void SystemdText(const std::string& text) {
    testsupport::WriteFile(file("show.out"), text);
    testsupport::WriteFile(file("show.rc"), "0");
  }
};

TEST(CheckServiceState, SnapFixtures) {
  FakeManagers fake;
  // Systemd reports a running agent throughout, so a row that wants stateStopped would fail if
  // systemd's answer were used in place of snap's.
  fake.Systemd(fixtures + "/systemctl/show-loaded-active.stdout");
  struct Case {
    std::string file;
    int rc;
    serviceState want;
    bool snap;
  } cases[] = {
      {"info-installed-active.stdout", 0, stateRunning, true},
      {"info-installed-stopped.stdout", 0, stateStopped, true},
      {"info-installed-service-disabled.stdout", 0, stateStopped, true},
      {"info-installed-snap-disabled.stdout", 0, stateStopped, true},
      {"info-installed-offline.stdout", 0, stateRunning, true},
      {"info-two-services.stdout", 0, stateRunning, true},  // the first listed service decides
      // Not a snap: systemd (here: loaded and active) decides.
      {"info-not-installed-store.stdout", 0, stateRunning, false},
      {"info-not-found.stdout", 1, stateRunning, false},
  };
  for (const auto& c : cases) {
    fake.Snap(fixtures + "/snap/" + c.file, c.rc);
    // Drops the calls recorded for the previous row, so that the count below covers this row
    // alone.
    std::filesystem::remove(fake.bin.recordPath());
    auto state = checkServiceState();
    ASSERT_TRUE(state) << c.file << errors::Text(state.error());
    EXPECT_EQ(*state, c.want) << c.file;
    EXPECT_EQ(checkSnapService().has_value(), c.snap) << c.file;
    // checkServiceState and checkSnapService each run snap info once, which gives 2 calls for a
    // snap. Without a snap, checkServiceState also runs systemctl show, which gives 3.
    EXPECT_EQ(fake.bin.Calls().size(), c.snap ? 2u : 3u) << c.file;  // systemd asked only without a snap
  }
}

TEST(CheckServiceState, SnapStatusTexts) {
  // Systemd stays at its default, not found. A status that was not recognised as a snap would
  // therefore give stateNotInstalled, so the stateStopped rows, the empty status included, also
  // prove that snap decided.
  FakeManagers fake;
  struct Case {
    std::string status;
    serviceState want;
  } cases[] = {
      {"simple, enabled, active", stateRunning}, {"simple, disabled, inactive", stateStopped},
      {"active", stateRunning},                  {"simple,enabled,active", stateStopped},
      {"", stateStopped},
  };
  for (const auto& c : cases) {
    fake.SnapText("name: amazon-ssm-agent\nservices:\n  amazon-ssm-agent: " + c.status + "\n");
    auto state = checkServiceState();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want) << "'" << c.status << "'";
  }
  // Output that is not YAML of the expected shape means "not a snap".
  for (std::string doc : {"services: [a, b]\n", "services:\n  x: {a: b}\n", "{{{{", "services:\n"}) {
    // SnapText sets exit code 0, so only the shape of the text can lead to the rejection.
    fake.SnapText(doc);
    EXPECT_FALSE(checkSnapService().has_value()) << doc;
  }
}

TEST(CheckServiceState, SystemdFixtures) {
  FakeManagers fake;
  struct Case {
    std::string file;
    serviceState want;
  } cases[] = {
      {"show-loaded-active.stdout", stateRunning},    {"show-loaded-inactive.stdout", stateStopped},
      {"show-loaded-failed.stdout", stateStopped},    {"show-loaded-activating.stdout", stateStopped},
      {"show-not-found.stdout", stateNotInstalled},   {"show-masked.stdout", stateNotInstalled},
  };
  for (const auto& c : cases) {
    fake.Systemd(fixtures + "/systemctl/" + c.file);
    // Created anew for each row, so the single expected log entry belongs to this row's query.
    LogCapture logs;
    auto state = checkServiceState();
    ASSERT_TRUE(state) << c.file;
    EXPECT_EQ(*state, c.want) << c.file;
    auto entries = logs.Entries("systemctl show");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0]["service_props"].contains("LoadState"));
  }
  // An empty LoadState outweighs an active ActiveState: the unit must be loaded before its
  // activity counts.
  fake.SystemdText("LoadState=\nActiveState=active\n");
  EXPECT_EQ(checkServiceState().value(), stateNotInstalled);

  // The parser would reject this output for its missing properties, but the error is the exit
  // status, so a failed command is reported before its text is judged.
  fake.Systemd(fixtures + "/systemctl/show-no-systemd.stdout", 1);
  auto failed = checkServiceState();
  ASSERT_FALSE(failed);
  EXPECT_EQ(errors::Text(failed.error()), "exit status 1");
}

TEST(SystemctlShow, ParserRules) {
  FakeManagers fake;
  // Lines with no name or no equals sign add nothing to the result. A value starts after the first
  // equals sign, so ActiveState becomes "a=b". The later LoadState replaces "stale", and an empty
  // value still counts as present.
  fake.SystemdText("=orphan\nno equals sign\nLoadState=stale\nActiveState=a=b\nLoadState=loaded\nEmpty=\n");
  auto props = systemctlShow("amazon-ssm-agent", {"ActiveState", "LoadState", "Empty"});
  ASSERT_TRUE(props);
  EXPECT_EQ(*props, (std::map<std::string, std::string>{{"ActiveState", "a=b"}, {"LoadState", "loaded"}, {"Empty", ""}}));
  EXPECT_EQ(fake.bin.Calls().back(), "systemctl show -p ActiveState -p LoadState -p Empty amazon-ssm-agent");

  fake.SystemdText("Description=x\n");
  auto missing = systemctlShow("amazon-ssm-agent", {"ActiveState", "LoadState"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::Text(missing.error()), "Failed to get ActiveState service property");
  // The failure is a plain error, so a caller that looks for an RVError will not find one here.
  EXPECT_FALSE(errors::As<errors::RVError>(missing.error()));
}

// The text parsers on their own, over every captured snap and systemctl output.
TEST(ParseSnapInfo, Fixtures) {
  struct Case {
    std::string file;
    // The status text as snap printed it, not yet judged active or not; nullopt means that no snap
    // service was found.
    std::optional<std::string> want;
  } cases[] = {
      {"info-installed-active.stdout", "simple, enabled, active"},
      {"info-installed-stopped.stdout", "simple, enabled, inactive"},
      {"info-installed-service-disabled.stdout", "simple, disabled, inactive"},
      {"info-installed-offline.stdout", "simple, enabled, active"},
      {"info-two-services.stdout", "simple, enabled, active"},
      {"info-not-installed-store.stdout", std::nullopt},
      {"info-not-found.stdout", std::nullopt},
      {"info-not-found.stderr", std::nullopt},
      {"info-no-such-name.stderr", std::nullopt},
      {"warning.stderr", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSnapInfo(testsupport::ReadFile(fixtures + "/snap/" + c.file)), c.want) << c.file;
  }
  // Kept out of the table because only the verdict matters here, not the exact status text.
  auto disabled = parseSnapInfo(testsupport::ReadFile(fixtures + "/snap/info-installed-snap-disabled.stdout"));
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(snapStatusActive(*disabled));
}

TEST(ParseSnapInfo, HostileDocumentsAreNotASnap) {
  // Nesting this deep could exhaust the stack of a recursive parser. The call must return nullopt,
  // not crash.
  const std::string deep(200000, '[');
  const std::string deepMap = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{a: ";
    return s;
  }();
  // The explicit length 3 keeps the leading NUL byte; built from the bare literal, the string
  // would be empty.
  for (const std::string& doc : {"services: " + deep, "services:\n  x: " + deepMap, deep, std::string("\0\xff\xfe", 3),
                                 std::string("services:\n  a: &x [1]\n  b: *x\n"), std::string("services: !!binary AAAA\n")}) {
    EXPECT_FALSE(parseSnapInfo(doc).has_value()) << doc.substr(0, 40);
  }
}

// The status is split at comma plus space, and one part must equal "active" exactly. So ", active"
// passes through its second part, while "simple,enabled,active" is one single word and "inactive"
// does not match as a substring.
TEST(SnapStatusActive, Words) {
  struct Case {
    std::string_view status;
    bool want;
  } cases[] = {
      {"simple, enabled, active", true}, {"active", true},   {"simple, active, enabled", true},
      {"simple, enabled, inactive", false}, {"simple,enabled,active", false}, {"", false},
      {"active ", false},                {", active", true}, {"Active", false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapStatusActive(c.status), c.want) << "'" << c.status << "'";
}

TEST(ParseSystemctlShow, Fixtures) {
  using Props = std::map<std::string, std::string>;
  struct Case {
    std::string file;
    std::optional<Props> want;  // nullopt: a property is missing
  } cases[] = {
      {"show-loaded-active.stdout", Props{{"LoadState", "loaded"}, {"ActiveState", "active"}}},
      {"show-loaded-inactive.stdout", Props{{"LoadState", "loaded"}, {"ActiveState", "inactive"}}},
      {"show-loaded-failed.stdout", Props{{"LoadState", "loaded"}, {"ActiveState", "failed"}}},
      {"show-loaded-activating.stdout", Props{{"LoadState", "loaded"}, {"ActiveState", "activating"}}},
      {"show-not-found.stdout", Props{{"LoadState", "not-found"}, {"ActiveState", "inactive"}}},
      {"show-masked.stdout", Props{{"LoadState", "masked"}, {"ActiveState", "inactive"}}},
      {"show-no-systemd.stdout", std::nullopt},
      {"show-no-systemd.stderr", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSystemctlShow(testsupport::ReadFile(fixtures + "/systemctl/" + c.file), {"ActiveState", "LoadState"});
    if (c.want) {
      ASSERT_TRUE(got) << c.file << ": " << errors::Text(got.error());
      EXPECT_EQ(*got, *c.want) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file;
      // Error text captured from stderr fails in the same way as output without the properties.
      EXPECT_EQ(errors::Text(got.error()), "Failed to get ActiveState service property") << c.file;
    }
  }
  // CRLF line ends and NUL bytes stay in the values: the caller compares them exactly, so
  // "active\r" is not "active".
  auto crlf = parseSystemctlShow("LoadState=loaded\r\nActiveState=active\r\n", {"LoadState"});
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->at("LoadState"), "loaded\r");
}

TEST(CheckServiceState, NoServiceManagerAtAll) {
  FakeBin bin(true);
  auto state = checkServiceState();
  ASSERT_FALSE(state);
  // A missing snap command only means "not a snap", so the check goes on to systemctl, and it is
  // that lookup whose error is returned.
  EXPECT_EQ(errors::Text(state.error()), "exec: \"systemctl\": executable file not found in $PATH");
}

TEST(ServiceControl, AsksSnapAnewEachTime) {
  FakeManagers fake;
  fake.bin.Add("amazon-ssm-agent");
  LogCapture logs;
  ASSERT_TRUE(stopService());
  // The agent turns into a snap between stop and start. The start must go to snap, which would
  // fail if the manager found by stopService were remembered.
  fake.Snap(fixtures + "/snap/info-installed-stopped.stdout");
  ASSERT_TRUE(startService());
  auto snapCmd = getExecutableCmd();
  fake.NotSnap();
  auto pathCmd = getExecutableCmd();
  // Stop and start make two calls each, a query and an action. Each getExecutableCmd adds only its
  // query, since it builds the command without running it.
  EXPECT_EQ(fake.bin.Calls(), (std::vector<std::string>{"snap info amazon-ssm-agent", "systemctl stop amazon-ssm-agent",
                                                       "snap info amazon-ssm-agent", "snap start amazon-ssm-agent",
                                                       "snap info amazon-ssm-agent", "snap info amazon-ssm-agent"}));
  EXPECT_EQ(logs.Entries("Running: systemctl stop amazon-ssm-agent").size(), 1u);
  EXPECT_EQ(logs.Entries("Running: snap start amazon-ssm-agent").size(), 1u);
  ASSERT_TRUE(snapCmd && pathCmd);
  EXPECT_EQ(snapCmd->LogText(), "snap run amazon-ssm-agent");
  EXPECT_EQ(pathCmd->LogText(), fake.bin.dir() / "bin/amazon-ssm-agent");

  // Snap still answers "not installed", so with the binary gone neither way of finding the agent
  // is left.
  std::filesystem::remove(fake.bin.dir() / "bin/amazon-ssm-agent");
  auto none = getExecutableCmd();
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::Text(none.error()), "exec: \"amazon-ssm-agent\": executable file not found in $PATH");
}

// The stop that Configure makes arms the start for an interruption, with the manager that
// stopped the agent; a successful start, or a failed one's end of Configure, disarms it.
TEST(ServiceControl, StopArmsTheRestartUntilTheStart) {
  FakeManagers fake;
  ASSERT_TRUE(stopService());
  // A plain stopService leaves the flag alone; only stopServiceUntilStarted arms it.
  EXPECT_FALSE(helpers::interrupt::RestartArmed());
  ASSERT_TRUE(stopServiceUntilStarted());
  EXPECT_TRUE(helpers::interrupt::RestartArmed());
  // Replaces the whole script, so the start fails. The flag must survive that, or an interruption
  // after a failed start would leave the agent stopped.
  fake.bin.Add("systemctl", "exit 1");
  ASSERT_FALSE(startService());
  EXPECT_TRUE(helpers::interrupt::RestartArmed());
  fake.bin.Add("systemctl", "exit 0");
  // Besides proving the disarm, this leaves the shared flag unset for tests that run later in the
  // same process.
  ASSERT_TRUE(startService());
  EXPECT_FALSE(helpers::interrupt::RestartArmed());
}

}  // namespace
}  // namespace ks::ssmagent
