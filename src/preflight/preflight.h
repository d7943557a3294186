#pragma once
// ks-preflight: every step of an enrolment up to the point where the machine or the service would
// change, each reported as a check. It changes nothing: it reads files, runs read-only queries
// (systemctl show, snap info), sends no API key and no Authorization header, and writes nothing.
//
//   Options o = Options::ForThisMachine(...);   // the shipped program's paths and settings
//   Report r = Run(o);
//   std::fputs((json ? JSON(r) : Table(r)).c_str(), stdout);
//
// The checks (their ids are stable; docs/reference.md lists them with their fixes), one family
// to a file, each a small function over the seams the installer uses (paths, the program runner,
// HTTP endpoints):
//   system.cpp   privileges, os, init, disk
//   agent.cpp    agent
//   network.cpp  proxy, service, clock, package-host, agent-endpoints
//   cloud.cpp    metadata
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "linux/settings.h"
#include "ssmagent/proxy_config.h"
#include "ssmagent/ssmagent.h"

namespace ks::preflight {

enum class Status { Pass, Warn, Fail, Skip };

struct Check {
  std::string id;
  Status status = Status::Skip;
  std::string summary;  // what was found, one line
  std::string fix;      // for warn and fail: what to do
};

struct Report {
  std::vector<Check> checks;
  bool Ok() const;  // no check failed
};

// What the agent check found, for the checks after it.
struct AgentFacts {
  bool known = false;    // the agent's state could be asked
  bool missing = false;  // not installed: the run would install it
  bool snap = false;
};

struct Options {
  std::string serviceURL{};          // the service's base URL as the installer builds it ("" when none)
  ssmagent::ProxyConfig proxy{};     // the command line's proxy settings (also the agent's drop-in)
  std::string provider{};            // --provider ("": discover)
  std::string region{};              // --region ("": skip agent-endpoints)
  unsigned euid = 0;
  ssmagent::Options agent{};         // the registration file
  linux::Settings packages{};        // os-release, the package addresses
  std::string systemdRunDir = "/run/systemd/system";  // exists when systemd is the init system
  std::string downloadDir{};         // where the package would be downloaded (TMPDIR, else /tmp)
  std::string installDir = "/usr";   // where the package would be installed
  unsigned long long downloadRoom = 64ULL << 20;   // bytes the download needs there
  unsigned long long installRoom = 256ULL << 20;   // bytes the installed agent needs there
  std::optional<std::time_t> now{};  // the clock to compare the service's Date with (unset: the real one)
};

// The checks, in their order. Sets the proxy variables from `o.proxy` first, as the installer
// does.
Report Run(const Options& o);

// The report for a person: one row a check (id, status, summary), the fix under a warn or fail,
// and a last line with the counts and the verdict.
std::string Table(const Report& r);
// Exactly one JSON document: {"ok": BOOL, "checks": [{"id", "status", "summary", "fix"}]}.
std::string JSON(const Report& r);
std::string StatusWord(Status s);

// ---- the check families (Run calls them in this order) ----
Check Privileges(const Options& o);
Check OS(const Options& o, const AgentFacts& agent);
Check Init(const Options& o, const AgentFacts& agent);
Check Agent(const Options& o, AgentFacts& facts);
Check Disk(const Options& o, const AgentFacts& agent);
// proxy, service and clock come from one exchange with the service
std::vector<Check> Service(const Options& o);
Check PackageHost(const Options& o, const AgentFacts& agent);
Check Metadata(const Options& o);
Check AgentEndpoints(const Options& o);

// The installer's rules that the checks share.
// The distribution's PRETTY_NAME (else NAME) from an os-release text, or "".
std::string PrettyName(const std::string& osRelease);
// The absolute difference of two clocks above which TLS and the agent's signed requests break.
inline constexpr long kClockLimitSeconds = 5 * 60;

}  // namespace ks::preflight
