#pragma once
// HTTP exchanges over libcurl. libcurl lives only in this folder:
//   http.h / transfer.cpp  one exchange (Do, Stream): options, redirects, replies, failures
//   share.h / share.cpp    process-wide libcurl state: global set-up and the share handle
//   url.h / url.cpp        the URL type (libcurl's URL parser) and the origin of a URL
//   proxy.h / proxy.cpp    the proxy choice from HTTP_PROXY / HTTPS_PROXY / NO_PROXY
//   text.h / text.cpp      small text helpers
//   failure.h / failure.cpp  what a libcurl result code means to callers (Failure)
//   diagnosis.h / diagnosis.cpp  what a failed exchange means to the operator: cause and fix
//   trust.h / trust.cpp    which CA certificates TLS peers are verified against
//
// Two ways to travel:
//  - the process-wide shared transport (Options::shared): one libcurl share handle holding the
//    connection pool, DNS cache and TLS sessions; the proxy is chosen from HTTP_PROXY /
//    HTTPS_PROXY / NO_PROXY (and their lower-case forms), read once at the transport's first
//    request and kept for the run. Used by the service client and the package download.
//  - a private exchange (shared = false, useProxy = false): nothing shared with any other
//    request and never a proxy. Used for the instance-metadata services.
// TLS is always verified, against the trust store of http/trust.h, under one policy (kTLSPolicy);
// connecting is always bounded (kConnectLimit); sockets are close-on-exec. Every attempt uses a fresh easy
// handle (libcurl 7.88 keeps a stale CURLINFO_OS_ERRNO on a reused one).
//
// A reply that arrived is a reply: once the status line and headers of the final response are in,
// Do gives the Response, and a failure while its body is read (cut short, reset, time-out, over
// the size limit) is kept apart in Response::bodyError. Only an exchange that got no reply is a
// TransportError of Do itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "http/diagnosis.h"
#include "http/proxy.h"
#include "http/url.h"

namespace ks::http {

struct Header {
  std::string name;  // sent with exactly this letter case
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;      // sent in this order
  std::optional<std::string> body;  // absent: no body at all
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;      // what was read of the body (all of it unless bodyError is set)
  errors::Err bodyError;  // reading the body failed after the headers arrived (a TransportError)
};

// What went wrong in an exchange, as callers need to tell it apart.
enum class Failure {
  Reset,             // the peer reset the connection
  CutShort,          // the connection ended before the whole body announced had arrived
  TimedOut,          // a time limit or the stall limit was reached
  Refused,           // nothing accepted the connection
  TLS,               // the TLS handshake or the peer's certificate failed
  TooManyRedirects,  // more redirects than Options::maxRedirects
  BodyTooLarge,      // the body is larger than Options::maxBodyBytes
  Other,             // anything else (name look-up, protocol error, a refused sink, ...)
};

// A transfer that moves fewer than `bytesPerSecond` bytes per second for `window` ends with a
// TimedOut failure. The default ends a package host or proxy that stops sending, yet lets any
// transfer that still moves go on for as long as it takes.
struct StallLimit {
  long bytesPerSecond = 0;  // 0: no stall limit
  std::chrono::seconds window{0};
};
inline constexpr StallLimit kDefaultStallLimit{1024, std::chrono::seconds(60)};

// The longest any exchange may take to connect: name look-up, TCP connect, the tunnel through a
// proxy and the TLS handshake with the proxy and the server. A peer that accepts the connection
// but never completes the handshake ends there (the stall limit starts only with the transfer).
inline constexpr std::chrono::seconds kConnectLimit{30};

// The TLS policy of every exchange, for the server and for an HTTPS proxy alike: TLS 1.2 at least
// (1.3 offered); OpenSSL's security level 2, which refuses chains signed with SHA-1 or MD5, RSA
// and DH keys under 2048 bits and EC keys under 224 bits; the host name (or IP address) always
// verified against the trust store of http/trust.h.
struct TLSPolicy {
  long minVersion;        // CURLOPT_SSLVERSION
  const char* cipherList;  // TLS 1.2 cipher suites, with the security level
};
extern const TLSPolicy kTLSPolicy;

struct Options {
  bool shared = true;    // use the process-wide shared transport
  bool useProxy = true;  // choose a proxy from the environment; false: always direct
  std::optional<ProxyEnv> proxies{};  // with useProxy: choose from these instead of the environment
  std::chrono::milliseconds connectTimeout{0};  // 0 (or more than kConnectLimit): kConnectLimit
  std::chrono::milliseconds timeout{0};         // limit on the whole exchange; 0: none
  long maxRedirects = 10;                       // redirects followed, as a browser would
  std::size_t maxBodyBytes = 0;                 // Do: larger bodies fail (BodyTooLarge); 0: none
  StallLimit stall = kDefaultStallLimit;
};

// A failed exchange: what failed, the OS errno libcurl saw, what it means to the operator
// (http/diagnosis.h), and a text of the form
//   Get "https://host/path": Connection refused
//   Get "https://host/path": CONNECT tunnel failed, response 407: the proxy ... asked for ...; check ...
// (the diagnosis, when there is one, after libcurl's words).
class TransportError final : public errors::Error {
 public:
  TransportError(Failure kind, int osErrno, std::string text, Diagnosis diagnosis = {})
      : kind_(kind), osErrno_(osErrno), text_(std::move(text)), diagnosis_(std::move(diagnosis)) {}
  std::string Text() const override { return text_; }
  Failure Kind() const { return kind_; }
  int OSErrno() const { return osErrno_; }
  const Diagnosis& GetDiagnosis() const { return diagnosis_; }

 private:
  Failure kind_;
  int osErrno_;
  std::string text_;
  Diagnosis diagnosis_;
};

// The kind of a transport failure anywhere in `err`'s chain; nullopt when it holds none.
std::optional<Failure> FailureOf(const errors::Err& err);
// The diagnosis of the transport failure in `err`'s chain; nullopt when it holds none.
std::optional<Diagnosis> DiagnosisOf(const errors::Err& err);

// A reply that the proxy `proxy` made itself rather than the server of `url`: a 403, 407 or 5xx
// that names a proxy's own error (X-Squid-Error, or RFC 9209's Proxy-Status), as an inspecting
// proxy gives inside the tunnel it opened. Cause::None for any other reply.
Diagnosis DiagnoseReply(const Response& reply, const std::string& proxy, std::string_view url);

// The proxy the shared transport chooses for `url` ("" for none).
std::string ProxyFor(std::string_view url);

// Sends `req` and reads the reply. Any status is a response, not an error; see above for a body
// that could not be read.
errors::Result<Response> Do(const Request& req, const Options& opts);

// Sends `req` and hands the body to `sink` chunk by chunk as it arrives (a false return aborts
// the transfer with an error). Gives the status; a body that cannot be read whole is an error
// here (what the sink got is incomplete). Options::maxBodyBytes does not apply.
errors::Result<long> Stream(const Request& req, const Options& opts,
                            const std::function<bool(std::string_view)>& sink);

// The connect limit that applies to an exchange with `opts`.
std::chrono::milliseconds ConnectLimit(const Options& opts);

// Refuses a header name that is not an HTTP token and a header value holding CR, LF or NUL
// (Do and Stream check this too, before anything is sent). The error never holds the value.
errors::Err CheckHeader(const Header& h);

namespace testing {
// Makes the shared transport read the proxy variables again at its next request.
void ForgetProxyEnv();
}  // namespace testing

}  // namespace ks::http
