// The network path of a run: proxy, service, clock, package-host, agent-endpoints. Each exchange
// is the transport's own (http::Do), time-limited, and carries no Authorization header; a failed
// one is reported with the transport's diagnosis (http/diagnosis.h), the words the installer's
// error would end with.
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "cmd/quote.h"
#include "http/http.h"
#include "http/proxy.h"
#include "linux/linux.h"
#include "preflight/preflight.h"

namespace ks::preflight {

namespace {

using namespace std::chrono_literals;

// Each network check's bounds: the whole run stays within 30 s on the worst network.
const http::Options kServiceOptions{.connectTimeout = 6000ms, .timeout = 6000ms, .maxBodyBytes = 64 * 1024};
const http::Options kPackageOptions{.connectTimeout = 5000ms, .timeout = 5000ms, .maxBodyBytes = 64 * 1024};
// Applies to each of the three endpoint requests, which run one after another, so the limits add
// up to 9 s.
constexpr std::chrono::milliseconds kEndpointLimit = 3000ms;

// The messages built here pass proxy URLs through this function, since such a URL can carry a
// password.
std::string shown(const std::string& proxy) { return http::MaskProxyPassword(proxy); }

// The reason of a failed exchange: the diagnosis when there is one, else the error's own words.
Check failed(std::string id, const errors::Err& err, std::string genericFix) {
  auto d = http::DiagnosisOf(err);
  if (d && d->cause != http::Cause::None) return {std::move(id), Status::Fail, d->summary, d->fix};
  return {std::move(id), Status::Fail, cmd::inert(errors::Text(err)), std::move(genericFix)};
}

// For these causes Service fails the proxy check and leaves the service check skipped, as nothing
// was learned about the service itself.
bool isProxyCause(http::Cause c) {
  return c == http::Cause::ProxyAuthentication || c == http::Cause::ProxyRefused ||
         c == http::Cause::ProxyUnreachable || c == http::Cause::ProxyNotResolved;
}

// Judging a server's certificate requires having received it, so behind a proxy these causes also
// prove that the tunnel was opened.
bool isServerTLSCause(http::Cause c) {
  return c == http::Cause::UntrustedIssuer || c == http::Cause::NotYetValid || c == http::Cause::Expired ||
         c == http::Cause::NameMismatch;
}

// An HTTP date (RFC 9110's IMF-fixdate, "Fri, 18 Dec 2026 06:00:00 GMT"), or nullopt.
std::optional<std::time_t> httpDate(const std::string& text) {
  // Zeroed first because strptime sets only the fields its format names.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Null means the text did not match; a leftover character means there was more after "GMT". Both
  // are refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift the
  // comparison by its offset.
  return timegm(&tm);
}

// Compares names without regard to case and returns the first match. The size check comes first
// and keeps the indexing in range. A missing header gives "", which httpDate then rejects.
std::string headerOf(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return h.value;
  }
  return "";
}

// Expects a value that is not negative, and shows two units at most: 125 gives "2 min 5 s", and
// 3725 gives "1 h 2 min" with the remaining 5 seconds dropped.
std::string duration(long s) {
  if (s >= 3600) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} s", s);
}

// Compares the reply's Date with o.now when that is set, else with the system time. A reply
// without a usable date skips the check, as it says nothing about the clock.
Check clockAgainst(const Options& o, const http::Response& r) {
  std::string date = headerOf(r, "Date");
  auto theirs = httpDate(date);
  if (!theirs) return {"clock", Status::Skip, "the service's reply has no readable Date header to compare with", ""};
  std::time_t ours = o.now.value_or(std::time(nullptr));
  // Positive when this machine is ahead. An offset of -400 has the size 400 and is worded as "6
  // min 40 s behind".
  long off = static_cast<long>(ours - *theirs);
  long abs = off < 0 ? -off : off;
  // An offset of exactly the limit still passes.
  if (abs > kClockLimitSeconds)
    return {"clock", Status::Fail,
            fmt::format("this machine's clock is {} {} the service's (Date: {})", duration(abs), off > 0 ? "ahead of" : "behind",
                        cmd::inert(date)),
            "set the clock (timedatectl set-ntp true, or date -s with the right time): TLS and the agent's signed "
            "requests fail more than 5 minutes off"};
  return {"clock", Status::Pass, fmt::format("within {} of the service's clock", duration(abs)), ""};
}

}  // namespace

// Returns the same three checks in the same order on every path: proxy, service, clock. They start
// as Skip and are overwritten as evidence comes in, so an early return leaves the undecided ones
// skipped. One request serves all three.
std::vector<Check> Service(const Options& o) {
  Check proxy{"proxy", Status::Skip, "", ""}, service{"service", Status::Skip, "", ""}, clock{"clock", Status::Skip, "", ""};
  clock.summary = "no reply from the service to compare the clock with";
  if (o.serviceURL.empty()) {
    service = {"service", Status::Fail, "no service address: KS_INTEGRATOR_API_URL is not set and this build has none",
               "set KS_INTEGRATOR_API_URL=https://API_HOST/PATH for the run"};
    proxy.summary = "no service address to reach";
    return {proxy, service, clock};
  }
  const std::string url = o.serviceURL + "/machine_config";
  if (auto err = http::ParseURLError(url)) {
    service = {"service", Status::Fail, cmd::inert(errors::Text(err)), "check KS_INTEGRATOR_API_URL"};
    proxy.summary = "no service address to reach";
    return {proxy, service, clock};
  }
  auto target = http::URL::Parse(url);
  std::string where = target ? target->GetOrigin().host + ":" + target->GetOrigin().port : url;
  // The route comes from the process's proxy environment, unlike AgentEndpoints, which uses the
  // values in o.proxy. An empty result means a direct connection, and the summary set next stands
  // only in that case.
  const std::string via = http::ChooseProxy(http::ReadProxyEnv(), url);
  proxy.summary = "no proxy for " + where + ": it is reached directly";

  // No API key and no Authorization header: any status shows the service is there.
  auto resp = http::Do(http::Request{"GET", url, {}, std::nullopt}, kServiceOptions);
  if (!resp) {
    auto d = http::DiagnosisOf(resp.error());
    http::Cause cause = d ? d->cause : http::Cause::None;
    if (isProxyCause(cause)) {
      proxy = {"proxy", Status::Fail, d->summary, d->fix};
      service.summary = "not reached: the proxy did not let the request through";
      return {proxy, service, clock};
    }
    // The failure was not recognised as the proxy's own. A certificate problem clears the proxy,
    // because the tunnel had to work to reveal it; for other failures both proxy and service are
    // marked as failed. An expired certificate thus gives proxy Pass, service Fail and clock Fail.
    if (!via.empty()) {
      proxy = isServerTLSCause(cause)
                  ? Check{"proxy", Status::Pass, fmt::format("the proxy {} opened a tunnel to {}", shown(via), where), ""}
                  : Check{"proxy", Status::Fail,
                          fmt::format("the exchange through the proxy {} failed: {}", shown(via),
                                      cmd::inert(errors::Text(resp.error()))),
                          "check the proxy URL and that the proxy reaches " + where};
    }
    service = failed("service", resp.error(), "check the service address (KS_INTEGRATOR_API_URL) and the network path to it");
    // Validity dates are judged by this machine's clock, so a wrong clock can cause either result.
    // d can be dereferenced here, because without a diagnosis cause would be None.
    if (cause == http::Cause::NotYetValid || cause == http::Cause::Expired)
      clock = {"clock", Status::Fail, d->summary, d->fix};
    return {proxy, service, clock};
  }
  const bool tls = target && target->GetOrigin().scheme == "https";
  if (!via.empty()) {
    // the proxy answered itself: inside the tunnel (an inspecting proxy), or as the plain
    // request's proxy
    http::Diagnosis d = http::DiagnoseReply(*resp, via, url);
    // Without TLS there is no tunnel, so a 407 arrives as an ordinary reply. It is restated as a
    // refused CONNECT so that Diagnose can supply a proxy diagnosis; a cause already found by
    // DiagnoseReply is kept.
    if (d.cause == http::Cause::None && !tls && resp->status == 407) {
      http::ExchangeFacts f;
      f.connectCode = 407;
      f.proxy = via;
      f.host = target->GetOrigin().host;
      f.port = target->GetOrigin().port;
      d = http::Diagnose(f);
    }
    if (d.cause != http::Cause::None) {
      proxy = {"proxy", Status::Fail, d.summary, d.fix};
      service.summary = "not reached: the proxy did not let the request through";
      return {proxy, service, clock};
    }
    proxy = {"proxy", Status::Pass,
             fmt::format("the proxy {} {} {}", shown(via), tls ? "opened a tunnel to" : "relayed the request to", where), ""};
  }
  service = {"service", Status::Pass,
             fmt::format("{} answered (HTTP {}) over {}", where, resp->status,
                         tls ? "TLS verified against this machine's trusted certificates" : "plain HTTP"),
             ""};
  clock = clockAgainst(o, *resp);
  return {proxy, service, clock};
}

// Depends on the facts that Agent filled in, so that check has to run first. known is tested
// before missing because missing has no meaning until the state was read.
Check PackageHost(const Options& o, const AgentFacts& agent) {
  if (!agent.known) return {"package-host", Status::Skip, "the agent's state is not known (see agent)", ""};
  if (!agent.missing) return {"package-host", Status::Skip, "the agent is installed: nothing to download", ""};
  auto manager = linux::GetPackageManager(o.packages);
  std::string url;
  // Both an error and a null manager leave url empty, which ends in Skip; the package address is
  // chosen by the manager's concrete type.
  if (manager && *manager) {
    if (dynamic_cast<const linux::debManager*>(manager->get()) != nullptr) url = o.packages.debURL;
    if (dynamic_cast<const linux::rpmManager*>(manager->get()) != nullptr) url = o.packages.rpmURL;
  }
  if (url.empty()) return {"package-host", Status::Skip, "no package for this distribution (see os)", ""};
  const std::string via = http::ChooseProxy(http::ReadProxyEnv(), url);
  const std::string how = via.empty() ? "directly" : "through the proxy " + shown(via);
  // The first byte only: enough to know the package is there.
  auto resp = http::Do(http::Request{"GET", url, {{"Range", "bytes=0-0"}}, std::nullopt}, kPackageOptions);
  if (!resp) return failed("package-host", resp.error(), "check the network path to " + url + " (" + how + ")");
  // A server that honours the one-byte range answers 206, which lies within the accepted 200 to
  // 299.
  if (resp->status < 200 || resp->status > 299)
    return {"package-host", Status::Fail, fmt::format("{}: the server answered with HTTP status {} ({})", url, resp->status, how),
            "the run cannot download the agent from there: allow the address through the proxy or firewall, or "
            "install the agent by hand first"};
  return {"package-host", Status::Pass, fmt::format("{} answered HTTP {} ({})", url, resp->status, how), ""};
}

// Asks the three endpoints in turn and returns at the first one that cannot be reached, so a Pass
// means that all of them replied.
Check AgentEndpoints(const Options& o) {
  if (o.region.empty()) return {"agent-endpoints", Status::Skip, "no --region given: the agent's endpoints are not checked", ""};
  // The region becomes part of a host name, so only lowercase letters, digits and hyphens are let
  // through: "eu-west-1" is accepted, while "EU-west-1" stops at its first letter.
  for (char c : o.region)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return {"agent-endpoints", Status::Fail, "--region " + cmd::quote(o.region) + " is not a region name",
              "give the activation's region, such as eu-west-1"};
  // The proxy the agent will get: the drop-in's values, the command line's alone.
  const http::ProxyEnv agentProxy{o.proxy.HTTPProxy, o.proxy.HTTPSProxy, o.proxy.NoProxy};
  std::string answered;
  for (std::string_view service : {"ssm", "ec2messages", "ssmmessages"}) {
    std::string url = fmt::format("https://{}.{}.amazonaws.com/", service, o.region);
    // Used only to word the failure message; the exchange itself is given agentProxy and picks its
    // route from that.
    const std::string via = http::ChooseProxy(agentProxy, url);
    auto resp = http::Do(http::Request{"GET", url, {}, std::nullopt},
                         http::Options{.shared = false, .proxies = agentProxy, .connectTimeout = kEndpointLimit,
                                       .timeout = kEndpointLimit, .maxBodyBytes = 64 * 1024});
    // Only a failed exchange counts against an endpoint. Any HTTP status, even an error one, shows
    // that it can be reached.
    if (!resp) {
      Check c = failed("agent-endpoints", resp.error(), "the agent cannot reach " + url + (via.empty() ? " directly" : " through " + shown(via)) +
                                                            ": allow it through the proxy or firewall");
      return c;
    }
    if (!answered.empty()) answered += ", ";
    answered += std::string(service);
  }
  std::string via = http::ChooseProxy(agentProxy, fmt::format("https://ssm.{}.amazonaws.com/", o.region));
  return {"agent-endpoints", Status::Pass,
          fmt::format("the agent's endpoints in {} answer ({}) {}", o.region, answered,
                      via.empty() ? "directly" : "through the agent's proxy " + shown(via)),
          ""};
}

}  // namespace ks::preflight
