// One exchange: Do and Stream over a fresh easy handle per hop.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "http/failure.h"
#include "http/http.h"
#include "http/share.h"
#include "http/text.h"
#include "http/trust.h"

namespace ks::http {

namespace {

using Clock = std::chrono::steady_clock;
using Sink = std::function<bool(std::string_view)>;

errors::Err checkRequest(const Request& req) {
  if (!text::IsToken(req.method)) return errors::New("Invalid HTTP method", errors::Fields{{"method", req.method}});
  for (const auto& h : req.headers)
    if (auto err = CheckHeader(h)) return err;
  return nullptr;
}

bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Headers that carry credentials: they go only to the origin the request started at.
bool isCredential(const Header& h) {
  std::string n = text::Lower(h.name);
  return n == "authorization" || n == "cookie" || n == "cookie2" || n == "proxy-authorization";
}

// The settings of one easy handle. Every curl_easy_setopt result counts: the first one refused
// is remembered and stops the exchange before anything is sent (a TLS verification setting that
// did not apply must never let the exchange go on without it).
class Setup {
 public:
  explicit Setup(CURL* easy) : easy_(easy) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    if (failed_ != CURLE_OK) return;
    failed_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode Failed() const { return failed_; }

 private:
  CURL* easy_;
  CURLcode failed_ = CURLE_OK;
};

// What the callbacks of one hop learn. libcurl calls them from C: they catch everything and
// report an exception as a failed transfer.
struct Transfer {
  CURL* easy = nullptr;
  long maxRedirects = 0;
  std::size_t maxBody = 0;   // 0: no limit
  bool headersDone = false;  // the final response's status line and headers are in
  bool followThis = false;   // this reply is a redirect that will be followed: drop its body
  bool hasLocation = false;
  std::string location;      // the Location header as sent
  Response* resp = nullptr;  // headers (and body for Do) go here
  const Sink* sink = nullptr;
  bool sinkRefused = false;
  bool tooLarge = false;
  std::string callbackFailure;  // what went wrong inside a callback
};

void onHeaderLine(Transfer& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.resp->headers.clear();
    t.hasLocation = false;
    t.location.clear();
    t.headersDone = false;
    return;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return;  // an interim 1xx reply: the real one follows
    t.followThis = t.maxRedirects > 0 && isRedirectStatus(status) && t.hasLocation;
    t.headersDone = true;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  Header h{std::string(line.substr(0, colon)), std::string(text::Trim(line.substr(colon + 1)))};
  if (text::Lower(h.name) == "location" && !t.hasLocation) {
    t.hasLocation = true;
    t.location = h.value;
  }
  t.resp->headers.push_back(std::move(h));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    onHeaderLine(*t, std::string_view(data, size * n));
    return size * n;
  } catch (const std::exception& e) {
    t->callbackFailure = std::string("reading the reply headers failed: ") + e.what();
  } catch (...) {
    t->callbackFailure = "reading the reply headers failed";
  }
  return 0;  // libcurl ends the transfer
}

size_t onBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    if (t->followThis) return len;  // body of a redirect: read and dropped
    if (t->sink != nullptr) {
      if ((*t->sink)(std::string_view(data, len))) return len;
      t->sinkRefused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    std::string& body = t->resp->body;
    if (t->maxBody > 0 && len > t->maxBody - body.size()) {
      body.append(data, t->maxBody - body.size());  // what was read, up to the limit
      t->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    body.append(data, len);
    return len;
  } catch (const std::exception& e) {
    t->callbackFailure = std::string("reading the reply body failed: ") + e.what();
  } catch (...) {
    t->callbackFailure = "reading the reply body failed";
  }
  return CURL_WRITEFUNC_ERROR;
}

// Every socket libcurl opens is close-on-exec from its creation, so no program this one starts
// (nor a daemon that program leaves behind) inherits a connection, pooled or in use.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) noexcept {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::shared_ptr<TransportError> failure(Failure kind, int osErrno, const Request& req, const std::string& why,
                                        Diagnosis diagnosis = {}) {
  return std::make_shared<TransportError>(kind, osErrno,
                                          text::MethodInErrors(req.method) + " \"" + req.url + "\": " + why,
                                          std::move(diagnosis));
}

// An HTTPS proxy's TLS: verified against `store` under kTLSPolicy, as the server is; the same for
// every exchange, the second handshake of sentChain included.
void proxyTLS(Setup& set, const TrustStore& store) {
  auto orNull = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSLVERSION, kTLSPolicy.minVersion);
  set(CURLOPT_PROXY_SSL_CIPHER_LIST, kTLSPolicy.cipherList);
  set(CURLOPT_PROXY_CAINFO, orNull(store.file));
  set(CURLOPT_PROXY_CAPATH, orNull(store.dir));
}

// The certificates `url`'s server sends, its own first, from a second handshake that verifies
// nothing of the server and sends it nothing (CONNECT_ONLY): what names the CA of a chain that
// the first handshake refused. Empty when that handshake fails too.
std::vector<CertificateFacts> sentChain(const std::string& url, const std::string& proxy, const TrustStore& store) {
  std::vector<CertificateFacts> chain;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return chain;
  CURL* e = easy.get();
  Setup set(e);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_CERTINFO, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 0L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);
  proxyTLS(set, store);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (set.Failed() != CURLE_OK || curl_easy_perform(e) != CURLE_OK) return chain;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) return chain;
  for (int i = 0; i < info->num_of_certs; ++i) {
    CertificateFacts cert;
    for (curl_slist* item = info->certinfo[i]; item != nullptr; item = item->next) {
      std::string_view line(item->data);
      auto field = [&](std::string_view name, std::string& to) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
          to = std::string(line.substr(name.size() + 1));
      };
      field("Subject", cert.subject);
      field("Issuer", cert.issuer);
      field("Start date", cert.notBefore);
      field("Expire date", cert.notAfter);
    }
    chain.push_back(std::move(cert));
  }
  return chain;
}

// What libcurl saw of the failed hop, for the diagnosis.
ExchangeFacts factsOf(CURL* e, CURLcode rc, const Request& req, const std::string& proxy) {
  ExchangeFacts f;
  f.curlCode = rc;
  f.now = std::time(nullptr);
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &f.connectCode);
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &f.verifyResult);
  if (auto u = URL::Parse(req.url)) {
    f.host = u->GetOrigin().host;
    f.port = u->GetOrigin().port;
  }
  f.proxy = proxy;
  if (auto p = URL::Parse(proxy, URL::Form::GuessScheme)) f.proxyHost = p->Host().value_or("");
  // Through a proxy, the server's handshake comes only after the tunnel: before it, a TLS
  // failure is an HTTPS proxy's own, and no second handshake goes through that proxy.
  f.peerIsProxy = !proxy.empty() && f.connectCode == 0;
  if (rc == CURLE_PEER_FAILED_VERIFICATION && !f.peerIsProxy) {
    if (auto store = TrustStoreFor(req.url, proxy)) f.chain = sentChain(req.url, proxy, *store);
  }
  return f;
}

// The error of a hop that libcurl ended with `rc`.
std::shared_ptr<TransportError> hopError(CURL* e, CURLcode rc, const char* errbuf, const Transfer& t,
                                         const Request& req, const std::string& proxy) {
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  Failure kind = detail::Classify(rc, static_cast<int>(osErrno));
  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (!t.callbackFailure.empty()) {
    kind = Failure::Other;
    why = t.callbackFailure;
  } else if (t.tooLarge) {
    kind = Failure::BodyTooLarge;
    why = "the reply body is larger than the limit of " + std::to_string(t.maxBody) + " bytes";
  } else if (rc == CURLE_OUT_OF_MEMORY && !t.headersDone) {
    // libcurl 7.88 reports a header line longer than it accepts as running out of memory.
    why = "a reply header is larger than the " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes accepted";
  } else if (t.sinkRefused) {
    kind = Failure::Other;
    why = "writing the response body failed";
  }
  MaskProxyIn(why, proxy);
  Diagnosis diagnosis;
  if (t.callbackFailure.empty() && !t.tooLarge && !t.sinkRefused) {
    diagnosis = Diagnose(factsOf(e, rc, req, proxy));
    why += CauseText(diagnosis);
  }
  return failure(kind, static_cast<int>(osErrno), req, why, std::move(diagnosis));
}

// The request's method and body on the handle.
void setMethod(Setup& set, const Request& req) {
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    set(CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // No body, but "Content-Length: 0" (servers may insist on a length).
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The headers exactly as given; libcurl's own Expect (and its form Content-Type) suppressed.
// Null when libcurl could not allocate the list.
HeaderList headerList(const Request& req) {
  HeaderList list(nullptr, &curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  bool hasContentType = false;
  for (const auto& h : req.headers) {
    if (text::Lower(h.name) == "content-type") hasContentType = true;
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return HeaderList(nullptr, &curl_slist_free_all);
  }
  if (!append("Expect:")) return HeaderList(nullptr, &curl_slist_free_all);
  if (!hasContentType && !append("Content-Type:")) return HeaderList(nullptr, &curl_slist_free_all);
  return list;
}

// Sends `req` over a fresh easy handle per hop and follows redirects itself, so that the proxy is
// chosen again for each hop's URL. Gives the final response (its body unless `sink` took it).
errors::Result<Response> perform(const Request& original, const Options& opts, const Sink* sink) {
  if (auto err = checkRequest(original)) return std::unexpected(err);
  detail::GlobalInit();

  detail::SharedTransport& shared = detail::SharedTransport::Get();
  CURLSH* share = opts.shared ? shared.Handle() : nullptr;
  std::optional<ProxyEnv> env;
  if (opts.useProxy) env = opts.proxies ? *opts.proxies : shared.Proxies();

  std::optional<Clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = Clock::now() + opts.timeout;

  // Credentials go only to the origin (scheme, host, port) the request started at.
  std::optional<Origin> home;
  if (auto u = URL::Parse(original.url)) home = u->GetOrigin();

  Request req = original;
  for (long hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return std::unexpected(errors::New("Failed to create an HTTP transfer"));
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    Response resp;
    Transfer t;
    t.easy = e;
    t.maxRedirects = opts.maxRedirects;
    t.maxBody = sink == nullptr ? opts.maxBodyBytes : 0;
    t.resp = &resp;
    t.sink = sink;

    HeaderList headers = headerList(req);
    if (!headers) return std::unexpected(failure(Failure::Other, 0, req, "out of memory"));
    // The proxy decision is ours, always handed over explicitly.
    const std::string proxy = env ? ChooseProxy(*env, req.url) : std::string();

    Setup set(e);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // TLS, always verified, for the peer and for an HTTPS proxy (proxyTLS); the trusted roots
    // are handed over below (TrustStoreFor), once the proxy is known. One policy for both
    // (kTLSPolicy).
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, kTLSPolicy.minVersion);
    set(CURLOPT_SSL_CIPHER_LIST, kTLSPolicy.cipherList);
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    set(CURLOPT_USERAGENT, "ks-installer");
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &t);
    if (share != nullptr) {
      set(CURLOPT_SHARE, share);
    } else {
      // A private exchange may give up on a name that does not resolve within its connect limit
      // without waiting for the resolver thread to finish (a DNS server that drops queries would
      // otherwise hold it for the resolver's own time-outs, 10 s and more).
      set(CURLOPT_QUICK_EXIT, 1L);
    }
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a tunnel's reply is not the response
    if (set.Failed() == CURLE_OK) {
      auto store = TrustStoreFor(req.url, proxy);
      if (!store) return std::unexpected(store.error());
      // libcurl copies the strings. All four are set, so nothing compiled into libcurl is used
      // instead.
      auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
      set(CURLOPT_CAINFO, orNull(store->file));
      set(CURLOPT_CAPATH, orNull(store->dir));
      proxyTLS(set, *store);
    }
    // Name look-up, TCP connect, proxy tunnel and TLS handshake, always bounded.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectLimit(opts).count()));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    if (opts.stall.bytesPerSecond > 0 && opts.stall.window.count() > 0) {
      set(CURLOPT_LOW_SPEED_LIMIT, opts.stall.bytesPerSecond);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.stall.window.count()));
    }
    setMethod(set, req);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (set.Failed() != CURLE_OK) {
      std::string why = std::string("setting up the transfer failed: ") + curl_easy_strerror(set.Failed());
      return std::unexpected(failure(Failure::Other, 0, req, why));
    }

    CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
    if (rc != CURLE_OK) {
      auto err = hopError(e, rc, errbuf, t, req, proxy);
      // The final response arrived; only its body failed. (A redirect whose body fails is no
      // final response: the exchange failed.)
      if (t.headersDone && !t.followThis) {
        resp.bodyError = err;
        return resp;
      }
      return std::unexpected(err);
    }

    char* loc = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    if (!(isRedirectStatus(resp.status) && loc != nullptr && opts.maxRedirects > 0)) return resp;
    if (hop >= opts.maxRedirects) {
      // The first request's method and the Location as sent.
      return std::unexpected(std::make_shared<TransportError>(
          Failure::TooManyRedirects, 0,
          text::MethodInErrors(original.method) + " \"" + t.location + "\": stopped after " +
              std::to_string(opts.maxRedirects) + " redirects"));
    }

    // Next hop, as browsers do it: 301/302/303 turn into a GET without a body (HEAD stays),
    // 307/308 repeat the method and body.
    std::string next = loc;
    auto nextURL = URL::Parse(next);
    // Once on HTTPS, a redirect stays there: a plain next hop would carry the request, and a
    // 307/308 its body, in clear.
    if (auto here = URL::Parse(req.url); here && here->GetOrigin().scheme == "https") {
      if (!nextURL || nextURL->GetOrigin().scheme != "https") {
        return std::unexpected(failure(Failure::Other, 0, req, "refusing the redirect to \"" + next +
                                                                   "\": it would leave HTTPS"));
      }
    }
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.reset();
    }
    if (!home || !nextURL || nextURL->GetOrigin() != *home) std::erase_if(req.headers, isCredential);
    req.url = std::move(next);
    if (deadline && Clock::now() >= *deadline)
      return std::unexpected(failure(Failure::TimedOut, 0, req, "Timeout was reached"));
  }
}

}  // namespace

errors::Err CheckHeader(const Header& h) {
  if (!text::IsToken(h.name)) return errors::New("Invalid HTTP header name", errors::Fields{{"header", h.name}});
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0')
      // The value is left out on purpose: it may be a credential.
      return errors::New("Invalid HTTP header value: it holds a line break or NUL character",
                         errors::Fields{{"header", h.name}});
  return nullptr;
}

const TLSPolicy kTLSPolicy{CURL_SSLVERSION_TLSv1_2, "DEFAULT:@SECLEVEL=2"};

std::chrono::milliseconds ConnectLimit(const Options& opts) {
  const std::chrono::milliseconds limit = kConnectLimit;
  return opts.connectTimeout.count() > 0 && opts.connectTimeout < limit ? opts.connectTimeout : limit;
}

errors::Result<Response> Do(const Request& req, const Options& opts) { return perform(req, opts, nullptr); }

errors::Result<long> Stream(const Request& req, const Options& opts, const Sink& sink) {
  auto resp = perform(req, opts, &sink);
  if (!resp) return std::unexpected(resp.error());
  if (resp->bodyError) return std::unexpected(resp->bodyError);
  return resp->status;
}

namespace testing {
void ForgetProxyEnv() { detail::SharedTransport::Get().ForgetProxies(); }
}  // namespace testing

}  // namespace ks::http
