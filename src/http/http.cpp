/*
 * Carries out HTTP exchanges over libcurl, deciding itself on proxies and redirects. Do and Stream
 * both run perform, which checks the request, then loops over hops: each picks a proxy for its
 * URL, runs one easy handle and either returns the reply or rewrites the request for the next hop.
 * onHeader and onBody fill a per-hop Transfer, and onHeader must see the end of the headers before
 * onBody can tell whether to drop the body. Shared exchanges reuse connections, DNS results and
 * TLS sessions through one process-wide SharedTransport, which also holds the proxy settings for
 * all exchanges.
 */
#include "http/http.h"
#include "http/trust.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace ks::http {

namespace {

// ---------------------------------------------------------------------------------------------
// small text helpers

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters here and in trim: the <cctype> functions are undefined for negative values,
  // which a plain char above 127 may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "GET" -> "Get": the method as error texts of this client write it (Get "URL": ...).
std::string goMethod(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Whether `s` can stand as an HTTP method or header name: not empty, ASCII only, without spaces,
// control characters or the separators listed. The range test comes first and also removes NUL,
// which strchr would otherwise find at the end of its list.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// process-wide libcurl state

void globalInit() {
  static std::once_flag once;
  // call_once lets threads that start their first exchange together wait for one finished
  // initialisation.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State that outlives single exchanges: libcurl's share handle with one mutex for each kind of
// shared data, and the proxy settings under a mutex of their own.
struct SharedTransport {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex envMu;
  bool envRead = false;
  ProxyEnv env;

  SharedTransport() {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedTransport::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedTransport::unlock);
    // lock and unlock are static, as libcurl needs plain functions; this pointer comes back to
    // them as `user`.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Never destroyed: easy handles of other static objects may still refer to it at exit.

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The mutex is chosen by the kind of data, so work on DNS entries does not wait for work on
    // TLS sessions. The access mode is ignored: readers exclude each other too.
    auto* self = static_cast<SharedTransport*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<SharedTransport*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[static_cast<size_t>(data)].unlock();
  }

  // The proxy settings of the run: read at the first request that asks for them.
  ProxyEnv proxyEnv() {
    // The result is a copy made under the lock, so a later forgetProxyEnv does not change the
    // settings of a running exchange.
    std::lock_guard g(envMu);
    if (!envRead) {
      env = ReadProxyEnv();
      envRead = true;
    }
    return env;
  }
  void forgetProxyEnv() {
    std::lock_guard g(envMu);
    envRead = false;
  }
};

SharedTransport& shared() {
  static SharedTransport* t = new SharedTransport();  // intentionally leaked, see above
  return *t;
}

// ---------------------------------------------------------------------------------------------
// URL pieces through libcurl's URL parser

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

std::optional<URLParts> parseURL(std::string_view url, bool guessScheme = false) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string s(url);
  unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (guessScheme) flags |= CURLU_GUESS_SCHEME;
  // libcurl refuses text without a scheme unless it may guess one, so "example.org/x" gives
  // nullopt here by default.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), flags) != CURLUE_OK) return std::nullopt;
  URLParts p;
  auto get = [&](CURLUPart part, unsigned f) -> std::string {
    char* v = nullptr;
    // A part that the URL lacks becomes an empty string. libcurl allocates the text it hands out,
    // hence the copy and curl_free.
    if (curl_url_get(u.get(), part, &v, f) != CURLUE_OK || v == nullptr) return "";
    std::string out = v;
    curl_free(v);
    return out;
  };
  p.scheme = lower(get(CURLUPART_SCHEME, 0));
  p.host = lower(get(CURLUPART_HOST, 0));
  // libcurl gives an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
    if (auto pct = p.host.find('%'); pct != std::string::npos) p.host.resize(pct);  // zone id
  }
  p.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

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
  bool contains(const IP& ip) const {
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((net[static_cast<size_t>(byte)] >> bit) & 1) != ((ip[static_cast<size_t>(byte)] >> bit) & 1)) return false;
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
  // At most three digits keeps `len` below 1000, so the sum cannot overflow before the range
  // check.
  if (lenText.empty() || lenText.size() > 3) return std::nullopt;
  int len = 0;
  for (char c : lenText) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  // The family is taken from the text, because parseIP brings both families into one form.
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (len > (v4 ? 32 : 128)) return std::nullopt;
  CIDR c;
  c.net = *ip;
  c.bits = v4 ? len + 96 : len;
  return c;
}

// net.SplitHostPort for a NO_PROXY entry: "host:port" or "[v6]:port". nullopt when it has no port.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view p) {
  if (!p.empty() && p.front() == '[') {
    auto close = p.find(']');
    // In "[::1]:8080" the bracket closes at index 4 and the colon must follow at 5, which gives
    // "::1" and "8080".
    if (close == std::string_view::npos || close + 1 >= p.size() || p[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(p.substr(1, close - 1)), std::string(p.substr(close + 2))};
  }
  auto colon = p.find(':');
  // A second colon means a bare IPv6 address such as "fe80::1", whose last group must not be taken
  // for a port.
  if (colon == std::string_view::npos || p.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(p.substr(0, colon)), std::string(p.substr(colon + 1))};
}

// True when NO_PROXY says that host:port is to be reached directly.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::optional<IP> hostIP = parseIP(host);
  size_t start = 0;
  // The <= lets the last entry go through the same steps; `start` then becomes size + 1 and ends
  // the loop. An empty list makes one pass with an empty entry.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string p = lower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parseCIDR(p)) {
      // A network entry is matched against literal addresses only: a host given by name is not
      // resolved for it.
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
      // Addresses are compared as bytes, so different spellings of one IPv6 address match. An
      // entry without a port covers every port.
      if (hostIP && *pip == *hostIP && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.org" becomes ".example.org", which matches subdomains but not example.org itself.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool matchHost = false;
    // A plain name covers itself and its subdomains. The dot put in front keeps "example.org" from
    // matching "badexample.org", while "cdn.example.org" still ends with ".example.org".
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (matchHost && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

std::string normaliseProxy(const std::string& value) {
  std::string proxy = value;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return proxy;  // libcurl then fails the request on it
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string out = v;
    curl_free(v);
    return out;
  };
  std::string scheme = lower(get(CURLUPART_SCHEME).value_or("http"));
  std::string result = scheme + "://";
  // User name and password are taken without URL-decoding, so an encoded "%40" stays encoded and
  // cannot be read as the "@" before the host.
  if (auto user = get(CURLUPART_USER)) {
    result += *user;
    if (auto pw = get(CURLUPART_PASSWORD)) result += ":" + *pw;
    result += "@";
  }
  result += get(CURLUPART_HOST).value_or("");
  std::string defPort = scheme == "https" ? "443" : scheme.starts_with("socks") ? "1080" : "80";
  result += ":" + get(CURLUPART_PORT).value_or(defPort);
  return result;
}

}  // namespace

std::string MaskProxyPassword(std::string_view proxy) {
  // The user information ends at the last "@" (a password may hold an unencoded "@" or "/", so
  // no earlier delimiter is trusted; masking too much is harmless where the text is only shown).
  size_t hostStart = 0;
  if (size_t scheme = proxy.find("://"); scheme != std::string_view::npos) hostStart = scheme + 3;
  size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(proxy);
  size_t colon = proxy.find(':', hostStart);
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  return std::string(proxy.substr(0, colon + 1)) + "********" + std::string(proxy.substr(at));
}

namespace {

// libcurl repeats a proxy value that it refuses in its error text: mask the password there.
void maskProxyIn(std::string& text, const std::string& proxy) {
  if (proxy.empty()) return;
  const std::string masked = MaskProxyPassword(proxy);
  if (masked == proxy) return;
  // The search goes on behind the inserted text, so it cannot find its own replacement again.
  for (size_t at = text.find(proxy); at != std::string::npos; at = text.find(proxy, at + masked.size()))
    text.replace(at, proxy.size(), masked);
}

// ---------------------------------------------------------------------------------------------
// one exchange

errors::Err checkRequest(const Request& req) {
  if (!isToken(req.method)) return errors::New("Invalid HTTP method", errors::Fields{{"method", req.method}});
  for (const auto& h : req.headers)
    if (auto err = CheckHeader(h)) return err;
  return nullptr;
}

// Other 3xx replies, such as 304, are final and go to the caller.
bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// What the two callbacks share during one hop. The pointers refer to objects of perform, which
// outlive the transfer.
struct Transfer {
  CURL* easy = nullptr;
  long maxRedirects = 0;
  bool followThis = false;  // this reply is a redirect that will be followed: drop its body
  bool hasLocation = false;
  std::string location;     // the Location header as sent
  Response* resp = nullptr;  // headers (and body for Do) go here
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sinkRefused = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line starts a new header block, for instance after "100 Continue". Clearing here
  // leaves the caller only the headers of the last one.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();
    t->hasLocation = false;
    t->location.clear();
    return len;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Decided at the blank line, before the body arrives. With maxRedirects 0 the redirect is
    // itself the answer and keeps its body.
    t->followThis = t->maxRedirects > 0 && isRedirectStatus(status) && t->hasLocation;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    Header h{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
    // The first Location counts if a reply has several.
    if (lower(h.name) == "location" && !t->hasLocation) {
      t->hasLocation = true;
      t->location = h.value;
    }
    t->resp->headers.push_back(std::move(h));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->followThis) return len;  // body of a redirect: read and dropped
  if (t->sink != nullptr) {
    // A false from the sink makes libcurl stop with a write error; sinkRefused lets perform
    // explain it in plainer words.
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sinkRefused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

// Takes "example.org" to "cdn.example.org" but not to "badexample.org", where the character before
// the match is "d" and not a dot. It works one way only: from a subdomain to its parent is false.
bool sameOrSubdomain(const std::string& from, const std::string& to) {
  return from == to || (to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.');
}

using Clock = std::chrono::steady_clock;

// Sends `req` over a fresh easy handle per hop and follows redirects itself, so that the proxy is
// chosen again for each hop's URL. Gives the final response (its body unless `sink` took it).
errors::Result<Response> perform(const Request& original, const Options& opts,
                                 const std::function<bool(std::string_view)>* sink) {
  if (auto err = checkRequest(original)) return std::unexpected(err);
  globalInit();

  SharedTransport* transport = opts.shared ? &shared() : nullptr;
  std::optional<ProxyEnv> env;
  // Read once for all hops. An exchange that does not share connections still takes its proxy
  // settings from the shared state.
  if (opts.useProxy) env = opts.shared ? transport->proxyEnv() : shared().proxyEnv();

  std::optional<Clock::time_point> deadline;
  // One deadline covers the whole exchange with its redirects, while connectTimeout starts afresh
  // at each hop.
  if (opts.timeout.count() > 0) deadline = Clock::now() + opts.timeout;

  Request req = original;
  std::string firstHost;
  if (auto p = parseURL(req.url)) firstHost = p->host;

  for (long hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return std::unexpected(errors::New("Failed to create an HTTP transfer"));
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE];
    // An empty buffer after a failure shows that libcurl left no message of its own.
    errbuf[0] = '\0';

    Response resp;
    Transfer t;
    t.easy = e;
    t.maxRedirects = opts.maxRedirects;
    t.resp = &resp;
    t.sink = sink;

    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl reports the redirect target but does not go there, as it would keep this hop's proxy
    // for the next one.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "ks-installer");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (transport != nullptr) {
      curl_easy_setopt(e, CURLOPT_SHARE, transport->share);
    } else {
      // A private exchange may give up on a name that does not resolve within its connect limit
      // without waiting for the resolver thread to finish (a DNS server that drops queries would
      // otherwise hold it for the resolver's own time-outs, 10 s and more).
      curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    }

    // The proxy decision is ours, always handed over explicitly.
    std::string proxy = env ? ChooseProxy(*env, req.url) : std::string();
    // An empty string, unlike an unset option, also stops libcurl from reading the proxy variables
    // of the environment itself. The empty NOPROXY does the same for no_proxy.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a tunnel's reply is not the response
    if (auto err = UseTrustStore(e, req.url, proxy)) return std::unexpected(err);

    if (opts.connectTimeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // libcurl takes 0 as no limit at all, so a deadline already reached becomes 1 ms.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }

    // Method and body.
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.body) {
      // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so
      // req.body must stay unchanged until the transfer has ended.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
      // POSTFIELDS makes the request a POST; CUSTOMREQUEST then changes only the method's name on
      // the wire.
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // No body, but "Content-Length: 0" (servers may insist on a length).
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Headers exactly as given; libcurl's own Expect (and its form Content-Type) suppressed.
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& h : req.headers) {
      if (lower(h.name) == "content-type") hasContentType = true;
      // To libcurl "Name:" means that the header is to be left out; "Name;" sends it with an empty
      // value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    // libcurl keeps only a pointer to the list, so it is freed at the end of the hop and not
    // before the transfer.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
      // The error buffer is preferred because it names details, such as the host, that the general
      // text for the code lacks.
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      if (t.sinkRefused) why = "writing the response body failed";
      maskProxyIn(why, proxy);
      std::string text = goMethod(req.method) + " \"" + req.url + "\": " + why;
      return std::unexpected(std::make_shared<TransportError>(static_cast<int>(rc), static_cast<int>(osErrno), text));
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);

    char* loc = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    if (!(isRedirectStatus(resp.status) && loc != nullptr && opts.maxRedirects > 0)) return resp;
    // `hop` starts at 0, so with maxRedirects 3 the redirects of hops 0, 1 and 2 are followed and
    // a fourth one fails.
    if (hop >= opts.maxRedirects) {
      // The first request's method and the Location as sent.
      std::string text = goMethod(original.method) + " \"" + t.location + "\": stopped after " +
                         std::to_string(opts.maxRedirects) + " redirects";
      return std::unexpected(std::make_shared<TransportError>(static_cast<int>(CURLE_TOO_MANY_REDIRECTS), 0, text));
    }

    // Next hop, as browsers do it: 301/302/303 turn into a GET without a body (HEAD stays),
    // 307/308 repeat the method and body; credentials do not travel to another domain.
    std::string next = loc;
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.reset();
    }
    std::string nextHost;
    if (auto p = parseURL(next)) nextHost = p->host;
    // The comparison is with the first host, not the previous one. Headers removed here stay
    // removed, even if a later hop leads back to the first host. A target that cannot be parsed
    // has an empty host and loses them too.
    if (!sameOrSubdomain(firstHost, nextHost)) {
      std::erase_if(req.headers, [](const Header& h) {
        std::string n = lower(h.name);
        return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
      });
    }
    // `next` is already a copy: the text behind `loc` belongs to the easy handle and goes away
    // with it at the end of this pass.
    req.url = std::move(next);
    // Ends the exchange here when the time is used up, without starting another connection.
    if (deadline && Clock::now() >= *deadline) {
      std::string text = goMethod(req.method) + " \"" + req.url + "\": Timeout was reached";
      return std::unexpected(
          std::make_shared<TransportError>(static_cast<int>(CURLE_OPERATION_TIMEDOUT), 0, text));
    }
  }
}

}  // namespace

// The upper-case name wins over the lower-case one, and a variable set to nothing counts as unset:
// with HTTP_PROXY="" the value of http_proxy is used.
ProxyEnv ReadProxyEnv() {
  auto get = [](const char* upper, const char* lowerName) -> std::string {
    const char* v = std::getenv(upper);
    if (v != nullptr && *v != '\0') return v;
    v = std::getenv(lowerName);
    if (v != nullptr && *v != '\0') return v;
    return "";
  };
  ProxyEnv env;
  env.httpProxy = get("HTTP_PROXY", "http_proxy");
  env.httpsProxy = get("HTTPS_PROXY", "https_proxy");
  env.noProxy = get("NO_PROXY", "no_proxy");
  return env;
}

// Gives the proxy for `url`, or "" for a direct connection. A URL that does not parse, a scheme
// other than http or https and an unset variable all mean direct. The scheme is that of the
// target, not of the proxy: an https URL uses httpsProxy even if that proxy speaks plain HTTP.
std::string ChooseProxy(const ProxyEnv& env, std::string_view url) {
  auto parts = parseURL(url);
  if (!parts) return "";
  const std::string* value = nullptr;
  if (parts->scheme == "http") value = &env.httpProxy;
  else if (parts->scheme == "https") value = &env.httpsProxy;
  if (value == nullptr || value->empty()) return "";
  if (parts->host.empty()) return normaliseProxy(*value);
  // Loopback targets bypass the proxy whatever NO_PROXY says, since a proxy on another machine
  // would reach its own loopback.
  if (parts->host == "localhost") return "";
  if (auto ip = parseIP(parts->host); ip && isLoopback(*ip)) return "";
  if (noProxyMatches(env.noProxy, parts->host, parts->port)) return "";
  return normaliseProxy(*value);
}

errors::Err CheckHeader(const Header& h) {
  if (!isToken(h.name)) return errors::New("Invalid HTTP header name", errors::Fields{{"header", h.name}});
  // A line break would start a further header line in the request, and a NUL would cut the value
  // short where it is handed to libcurl as a C string.
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0')
      // The value is left out on purpose: it may be a credential.
      return errors::New("Invalid HTTP header value: it holds a line break or NUL character",
                         errors::Fields{{"header", h.name}});
  return nullptr;
}

errors::Err ParseURLError(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string s(url);
  // CURLU_NO_AUTHORITY lets a URL with an empty host pass, so this check is about form only. Null
  // means that the URL parses.
  CURLUcode rc = u ? curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY) : CURLUE_OUT_OF_MEMORY;
  if (rc == CURLUE_OK) return nullptr;
  return errors::Plain("parse \"" + s + "\": " + curl_url_strerror(rc));
}

// Returns the URL as libcurl puts it together again from its parts, or the input unchanged when
// libcurl cannot parse or rebuild it.
std::string CanonicalURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string s(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return s;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return s;
  std::string result = out;
  curl_free(out);
  return result;
}

errors::Result<Response> Do(const Request& req, const Options& opts) { return perform(req, opts, nullptr); }

// The sink gets the final reply's body in pieces whatever the status, so the page of a 404 reaches
// it too, before the caller sees the status. Bodies of followed redirects do not reach it.
errors::Result<long> Stream(const Request& req, const Options& opts,
                            const std::function<bool(std::string_view)>& sink) {
  auto resp = perform(req, opts, &sink);
  if (!resp) return std::unexpected(resp.error());
  return resp->status;
}

namespace testing {
// Makes the next exchange that uses a proxy read the environment again, so a test can change the
// variables within one process.
void ForgetProxyEnv() { shared().forgetProxyEnv(); }
}  // namespace testing

}  // namespace ks::http
