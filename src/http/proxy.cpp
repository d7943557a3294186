/*
 * Decides which proxy URL, if any, a request URL goes through, and hides proxy passwords in text.
 * ChooseProxy picks the variable by the URL's scheme, rules out loopback hosts, asks
 * NoProxyMatches about the exclusion list and hands what is left to normaliseProxy. Addresses are
 * compared as 16 raw bytes, so one range test and one equality test serve both IP families.
 * Nothing is cached here: ReadProxyEnv reads the environment afresh at each call, and the caller
 * keeps the result.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "http/text.h"
#include "http/url.h"

namespace ks::http {

namespace {

// ---------------------------------------------------------------------------------------------
// IP addresses: 16 bytes, IPv4 as IPv4-mapped IPv6 (one form for both families)

using IP = std::array<unsigned char, 16>;

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IP& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static const IP one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

struct CIDR {
  IP net{};
  int bits = 0;  // prefix length over the 16-byte form
  // Compares from the highest bit of byte 0 on: i = 9 is bit 6 of byte 1. The loop needs bits to
  // be at most 128, which parseCIDR ensures.
  bool contains(const IP& ip) const {
    for (int i = 0; i < bits; ++i) {
      auto byte = static_cast<size_t>(i / 8);
      int bit = 7 - i % 8;
      if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<CIDR> parseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view lenText = text.substr(slash + 1);
  // At most three digits keep len under 1000, so it cannot overflow before the range check.
  if (lenText.empty() || lenText.size() > 3) return std::nullopt;
  int len = 0;
  for (char c : lenText) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (len > (v4 ? 32 : 128)) return std::nullopt;
  CIDR c;
  c.net = *ip;
  c.bits = v4 ? len + 96 : len;
  return c;
}

// A NO_PROXY entry "host:port" or "[v6]:port" split in two; nullopt when it has no port.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view p) {
  if (!p.empty() && p.front() == '[') {
    auto close = p.find(']');
    if (close == std::string_view::npos || close + 1 >= p.size() || p[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(p.substr(1, close - 1)), std::string(p.substr(close + 2))};
  }
  // Two or more colons mean a bare IPv6 address such as fe80::1, which must stay whole rather than
  // lose its last group as a port.
  auto colon = p.find(':');
  if (colon == std::string_view::npos || p.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(p.substr(0, colon)), std::string(p.substr(colon + 1))};
}

// The proxy URL in full: scheme (http:// when missing), user information, host and port (the
// scheme's default when missing).
std::string normaliseProxy(const std::string& value) {
  std::string proxy = value;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = URL::Parse(proxy);
  if (!u) return proxy;  // libcurl then fails the request on it
  std::string scheme = text::Lower(u->Scheme().value_or("http"));
  std::string result = scheme + "://";
  if (auto user = u->User()) {
    result += *user;
    if (auto pw = u->Password()) {
      result += ':';
      result += *pw;
    }
    result += "@";
  }
  result += u->Host().value_or("");
  std::string defPort = scheme == "https" ? "443" : scheme.starts_with("socks") ? "1080" : "80";
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, a false positive) on
  // ":" + std::string&&.
  result += ':';
  result += u->Port().value_or(defPort);
  return result;
}

std::string getEnv(std::string_view upper) {
  std::string name(upper);
  const char* v = std::getenv(name.c_str());
  // An upper-case variable set to the empty string does not hide its lower-case form.
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(text::Lower(name).c_str());
  if (v != nullptr && *v != '\0') return v;
  return "";
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::optional<IP> hostIP = parseIP(host);
  size_t start = 0;
  // For the last entry comma becomes the size and start one past it, which ends the loop. A
  // trailing comma gives one empty entry, which is skipped.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string p = text::Lower(text::Trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parseCIDR(p)) {
      if (hostIP && cidr->contains(*hostIP)) return true;
      continue;
    }
    std::string phost = p, pport;
    if (auto hp = splitHostPort(p)) {
      if (hp->first.empty()) continue;
      phost = hp->first;
      pport = hp->second;
    }
    if (auto pip = parseIP(phost)) {
      if (hostIP && *pip == *hostIP && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool matchHost = false;
    // Brings names to one form for the suffix test: example.com becomes .example.com, which
    // matches api.example.com but not notexample.com, and matchHost lets example.com itself
    // through. An entry that already starts with a dot leaves matchHost false.
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (matchHost && host == phost.substr(1))) {
      // A different port does not end the search: a later entry may still match this host.
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

ProxyEnv ReadProxyEnv() {
  ProxyEnv env;
  env.httpProxy = getEnv(kHTTPProxyVar);
  env.httpsProxy = getEnv(kHTTPSProxyVar);
  env.noProxy = getEnv(kNoProxyVar);
  return env;
}

std::string ChooseProxy(const ProxyEnv& env, std::string_view url) {
  auto u = URL::Parse(url);
  if (!u) return "";
  Origin o = u->GetOrigin();
  const std::string* value = nullptr;
  if (o.scheme == "http") value = &env.httpProxy;
  else if (o.scheme == "https") value = &env.httpsProxy;
  if (value == nullptr || value->empty()) return "";
  if (o.host.empty()) return normaliseProxy(*value);
  // Loopback is settled before NO_PROXY is consulted, so it stays direct even with an empty list.
  if (o.host == "localhost") return "";
  if (auto ip = parseIP(o.host); ip && isLoopback(*ip)) return "";
  if (NoProxyMatches(env.noProxy, o.host, o.port)) return "";
  return normaliseProxy(*value);
}

std::optional<std::pair<size_t, size_t>> ProxyPasswordSpan(std::string_view proxy) {
  // The user information ends at the last "@" (a password may hold an unencoded "@" or "/", so
  // no earlier delimiter is trusted; masking too much is harmless where the text is only shown).
  size_t hostStart = 0;
  if (size_t scheme = proxy.find("://"); scheme != std::string_view::npos) hostStart = scheme + 3;
  size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::nullopt;
  size_t colon = proxy.find(':', hostStart);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at - colon - 1};
}

std::string MaskProxyPassword(std::string_view proxy) {
  auto span = ProxyPasswordSpan(proxy);
  if (!span) return std::string(proxy);
  return std::string(proxy.substr(0, span->first)) + "********" + std::string(proxy.substr(span->first + span->second));
}

void MaskProxyIn(std::string& text, const std::string& proxy) {
  if (proxy.empty()) return;
  const std::string masked = MaskProxyPassword(proxy);
  if (masked == proxy) return;
  // The search resumes after the inserted text, so a replacement is not scanned again and the loop
  // ends.
  for (size_t at = text.find(proxy); at != std::string::npos; at = text.find(proxy, at + masked.size()))
    text.replace(at, proxy.size(), masked);
}

}  // namespace ks::http
