// Run, and the report as a table or as JSON.
#include <fmt/format.h>

#include "cmd/quote.h"
#include "jsonutil/jsonutil.h"
#include "preflight/preflight.h"

namespace ks::preflight {

bool Report::Ok() const {
  for (const auto& c : checks)
    if (c.status == Status::Fail) return false;
  return true;
}

std::string StatusWord(Status s) {
  switch (s) {
    case Status::Pass: return "pass";
    case Status::Warn: return "warn";
    case Status::Fail: return "fail";
    case Status::Skip: return "skip";
  }
  return "skip";
}

Report Run(const Options& o) {
  // What the installer does before its first request, so that every exchange and every program
  // sees the same proxy.
  o.proxy.SetEnv();
  Report r;
  AgentFacts agent;
  r.checks.push_back(Privileges(o));
  Check agentCheck = Agent(o, agent);
  r.checks.push_back(OS(o, agent));
  r.checks.push_back(Init(o, agent));
  r.checks.push_back(std::move(agentCheck));
  r.checks.push_back(Disk(o, agent));
  for (auto& c : Service(o)) r.checks.push_back(std::move(c));
  r.checks.push_back(PackageHost(o, agent));
  r.checks.push_back(Metadata(o));
  r.checks.push_back(AgentEndpoints(o));
  return r;
}

std::string Table(const Report& r) {
  size_t width = 5;
  for (const auto& c : r.checks) width = std::max(width, c.id.size());
  std::string out = fmt::format("{:<{}}  {:<6}  {}\n", "CHECK", width, "STATUS", "SUMMARY");
  int counts[4] = {0, 0, 0, 0};
  for (const auto& c : r.checks) {
    ++counts[static_cast<int>(c.status)];
    // What a peer sent (a certificate's names, a reply's text) may reach the summary: nothing in
    // it may act on the terminal.
    out += fmt::format("{:<{}}  {:<6}  {}\n", c.id, width, StatusWord(c.status), cmd::inert(c.summary));
    if ((c.status == Status::Fail || c.status == Status::Warn) && !c.fix.empty())
      out += fmt::format("{:<{}}  {:<6}  fix: {}\n", "", width, "", cmd::inert(c.fix));
  }
  out += fmt::format("\n{}: {} pass, {} warn, {} fail, {} skip\n",
                     r.Ok() ? "ready: ks-installer can enrol this machine" : "not ready: ks-installer would fail here",
                     counts[0], counts[1], counts[2], counts[3]);
  return out;
}

std::string JSON(const Report& r) {
  jsonutil::Json checks = jsonutil::Json::array();
  for (const auto& c : r.checks)
    checks.push_back({{"id", c.id}, {"status", StatusWord(c.status)}, {"summary", c.summary}, {"fix", c.fix}});
  jsonutil::Json doc = {{"ok", r.Ok()}, {"checks", checks}};
  return doc.dump() + "\n";
}

}  // namespace ks::preflight
