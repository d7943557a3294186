#include "preflight/preflight.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "http/http.h"
#include "jsonutil/jsonutil.h"
#include "support/env.h"
#include "support/fs.h"
#include "support/servers.h"

namespace ks::preflight {
namespace {

using testsupport::RecordingServer;
using testsupport::ScopedEnv;

// No proxy from the machine running the tests, and the shared transport reads that afresh.
struct NoProxyEnv {
  ScopedEnv a{"HTTPS_PROXY", nullptr}, b{"https_proxy", nullptr}, c{"HTTP_PROXY", nullptr}, d{"http_proxy", nullptr},
      e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
  NoProxyEnv() { http::testing::ForgetProxyEnv(); }
  ~NoProxyEnv() { http::testing::ForgetProxyEnv(); }
};

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const Check& byId(const std::vector<Check>& checks, const std::string& id) {
  for (const auto& c : checks)
    if (c.id == id) return c;
  throw std::runtime_error("no check " + id);
}

// The service answers without a key (any status counts); its Date header sets the clock check.
TEST(Service, AnswerWithoutAKeyAndTheClockAgainstItsDate) {
  NoProxyEnv env;
  const std::time_t now = 1797573600;
  struct Case {
    const char* name;
    std::time_t serviceClock;
    Status clock;
    std::string clockSummary;
  };
  for (const Case& c : {Case{"in step", now - 3, Status::Pass, "within 3 s of the service's clock"},
                        Case{"hours behind", now + 3 * 3600 + 120, Status::Fail, "this machine's clock is 3 h 2 min behind the service's"},
                        Case{"minutes ahead", now - 6 * 60, Status::Fail, "this machine's clock is 6 min 0 s ahead of the service's"}}) {
    RecordingServer service("HTTP/1.1 401 Unauthorized\r\nDate: " + httpDate(c.serviceClock) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Options o;
    o.serviceURL = "http://127.0.0.1:" + std::to_string(service.server.port()) + "/prod";
    o.now = now;
    auto checks = Service(o);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(byId(checks, "proxy").status, Status::Skip) << c.name;
    EXPECT_EQ(byId(checks, "service").status, Status::Pass) << c.name;
    EXPECT_EQ(byId(checks, "service").summary,
              "127.0.0.1:" + std::to_string(service.server.port()) + " answered (HTTP 401) over plain HTTP");
    EXPECT_EQ(byId(checks, "clock").status, c.clock) << c.name;
    EXPECT_TRUE(byId(checks, "clock").summary.starts_with(c.clockSummary)) << byId(checks, "clock").summary;
    auto got = service.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("GET /prod/machine_config HTTP/1.1\r\n")) << got[0];
    EXPECT_EQ(got[0].find("Authorization"), std::string::npos) << got[0];
  }
}

// A proxy that refuses the tunnel: the proxy check names it (password masked), the service check
// is not reached.
TEST(Service, AProxysRefusalIsTheProxyCheck) {
  NoProxyEnv env;
  RecordingServer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
  std::string proxyURL = "http://ops:s3cret@127.0.0.1:" + std::to_string(proxy.server.port());
  ScopedEnv p("HTTPS_PROXY", proxyURL.c_str());
  http::testing::ForgetProxyEnv();
  Options o;
  o.serviceURL = "https://api.corp.test/prod";
  auto checks = Service(o);
  const Check& pc = byId(checks, "proxy");
  EXPECT_EQ(pc.status, Status::Fail);
  EXPECT_EQ(pc.summary, "the proxy http://ops:********@127.0.0.1:" + std::to_string(proxy.server.port()) +
                            " asked for authentication (407) for api.corp.test:443");
  EXPECT_NE(pc.fix.find("percent-encode"), std::string::npos);
  EXPECT_EQ(byId(checks, "service").status, Status::Skip);
  EXPECT_EQ(byId(checks, "clock").status, Status::Skip);
  for (const auto& c : checks) EXPECT_EQ((c.summary + c.fix).find("s3cret"), std::string::npos) << c.id;
}

TEST(Service, NoAddressIsAFailure) {
  Options o;
  auto checks = Service(o);
  EXPECT_EQ(byId(checks, "service").status, Status::Fail);
  EXPECT_NE(byId(checks, "service").summary.find("KS_INTEGRATOR_API_URL"), std::string::npos);
}

// The package for this machine must answer 2xx to a request for its first byte.
TEST(PackageHost, TwoHundredOrTheStatus) {
  NoProxyEnv env;
  testsupport::StaticServer host;
  host.Serve("/deb", "!<arch>\n");
  Options o;
  o.packages.osRelease = std::string(KS_FIXTURES_DIR) + "/os-release/debian-12";
  o.packages.debURL = host.URL("/deb");
  AgentFacts missing{true, true, false};
  Check ok = PackageHost(o, missing);
  EXPECT_EQ(ok.status, Status::Pass) << ok.summary;
  o.packages.debURL = host.URL("/gone");
  Check gone = PackageHost(o, missing);
  EXPECT_EQ(gone.status, Status::Fail);
  EXPECT_EQ(gone.summary, host.URL("/gone") + ": the server answered with HTTP status 404 (directly)");
  EXPECT_EQ(PackageHost(o, AgentFacts{true, false, false}).status, Status::Skip);
}

TEST(System, OSInitDiskPrivileges) {
  const std::string fixtures = std::string(KS_FIXTURES_DIR) + "/os-release/";
  testsupport::TempDir dir;
  Options o;
  AgentFacts missing{true, true, false}, installed{true, false, false};
  o.packages.osRelease = fixtures + "rhel-9";
  Check rhel = OS(o, missing);
  EXPECT_EQ(rhel.status, Status::Pass);
  EXPECT_NE(rhel.summary.find(": rpm packages, "), std::string::npos) << rhel.summary;
  {
    ScopedEnv path("PATH", dir.path().c_str());  // neither dpkg nor rpm
    o.packages.osRelease = fixtures + "alpine-3.23";
    Check alpine = OS(o, missing);
    EXPECT_EQ(alpine.status, Status::Fail);
    EXPECT_TRUE(alpine.summary.starts_with("Unsupported Linux type: Alpine Linux v3.23")) << alpine.summary;
    EXPECT_EQ(OS(o, installed).status, Status::Warn);
  }
  o.systemdRunDir = dir.path() + "/no-such-dir";
  EXPECT_EQ(Init(o, installed).status, Status::Fail);
  EXPECT_EQ(Init(o, AgentFacts{true, false, true}).status, Status::Pass);  // a snap: snapd decides
  o.systemdRunDir = dir.path();
  EXPECT_EQ(Init(o, installed).status, Status::Pass);

  o.downloadDir = o.installDir = dir.path();
  EXPECT_EQ(Disk(o, missing).status, Status::Pass);
  o.installRoom = 1ULL << 60;
  Check full = Disk(o, missing);
  EXPECT_EQ(full.status, Status::Fail);
  EXPECT_NE(full.summary.find(" free in " + dir.path() + ", where the install needs "), std::string::npos) << full.summary;
  EXPECT_EQ(Disk(o, installed).status, Status::Skip);

  EXPECT_EQ(Privileges(Options{.euid = 0}).status, Status::Pass);
  EXPECT_EQ(Privileges(Options{.euid = 1000}).status, Status::Fail);
}

TEST(PrettyName, FromTheFixtures) {
  const std::string fixtures = std::string(KS_FIXTURES_DIR) + "/os-release/";
  EXPECT_EQ(PrettyName(testsupport::ReadFile(fixtures + "debian-12")), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(PrettyName(testsupport::ReadFile(fixtures + "amazon-linux-2023")), "Amazon Linux 2023.8.20250721");
  EXPECT_EQ(PrettyName("NAME=x\x1b[31m\n"), "x?[31m");
  EXPECT_EQ(PrettyName(""), "");
}

TEST(Report, JSONAndTable) {
  Report r{{{"privileges", Status::Pass, "running as root", ""},
            {"service", Status::Fail, "the name api.x does not resolve", "check DNS"},
            {"metadata", Status::Warn, "odd reply", "look"},
            {"agent-endpoints", Status::Skip, "no --region given", ""}}};
  EXPECT_FALSE(r.Ok());
  auto doc = jsonutil::Json::parse(JSON(r));
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["checks"].size(), 4u);
  for (const auto& c : doc["checks"]) {
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "summary", "fix"}));
  }
  EXPECT_EQ(doc["checks"][1]["status"], "fail");
  EXPECT_EQ(doc["checks"][1]["fix"], "check DNS");
  std::string table = Table(r);
  EXPECT_NE(table.find("service          fail    the name api.x does not resolve\n"
                       "                         fix: check DNS\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("not ready: ks-installer would fail here: 1 pass, 1 warn, 1 fail, 1 skip\n"), std::string::npos);
  // a peer's text in a summary (a certificate's issuer) does not act on the terminal
  Report hostile{{{"service", Status::Fail, "ends at \"CN=\x1b]0;owned\x07\"", "add \x1b[2J"}}};
  std::string shown = Table(hostile);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  Report fine{{{"privileges", Status::Pass, "running as root", ""}, {"metadata", Status::Warn, "odd", "look"}}};
  EXPECT_TRUE(fine.Ok());
  EXPECT_EQ(jsonutil::Json::parse(JSON(fine))["ok"], true);
}

}  // namespace
}  // namespace ks::preflight
