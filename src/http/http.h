#pragma once
// HTTP exchanges over libcurl.
//
// Two ways to travel:
//  - the process-wide shared transport (Options::shared): one libcurl share handle holding the
//    connection pool, DNS cache and TLS sessions; the proxy is chosen from HTTP_PROXY /
//    HTTPS_PROXY / NO_PROXY (and their lower-case forms), read once at the transport's first
//    request and kept for the run. Used by the service client and the package download.
//  - a private exchange (shared = false, useProxy = false): nothing shared with any other
//    request and never a proxy. Used for the instance-metadata services.
// TLS is always verified, against the trust store of http/trust.h. Every attempt uses a fresh easy
// handle (libcurl 7.88 keeps a stale CURLINFO_OS_ERRNO on a reused one).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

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
  std::string body;
};

struct Options {
  bool shared = true;    // use the process-wide shared transport
  bool useProxy = true;  // choose a proxy from the environment; false: always direct
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};         // limit on the whole exchange; 0: none
  long maxRedirects = 10;                       // redirects followed, as a browser would
};

// A failed exchange: libcurl's result code, the OS errno libcurl saw, and a text of the form
//   Get "https://host/path": Connection refused
class TransportError final : public errors::Error {
 public:
  TransportError(int curlCode, int osErrno, std::string text)
      : curlCode_(curlCode), osErrno_(osErrno), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int CurlCode() const { return curlCode_; }
  int OSErrno() const { return osErrno_; }

 private:
  int curlCode_;
  int osErrno_;
  std::string text_;
};

// Sends `req` and reads the whole reply. Any status is a response, not an error.
errors::Result<Response> Do(const Request& req, const Options& opts);

// Sends `req` and hands the body to `sink` chunk by chunk as it arrives (a false return aborts
// the transfer with an error). Gives the status.
errors::Result<long> Stream(const Request& req, const Options& opts,
                            const std::function<bool(std::string_view)>& sink);

// ---- proxy choice (what the shared transport does; exposed for tests) ----

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy; empty counts as unset
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// Reads the proxy variables from the environment now.
ProxyEnv ReadProxyEnv();

// The proxy URL for `url` ("" for a direct connection):
//  - http:// URLs use httpProxy, https:// URLs use httpsProxy only;
//  - a proxy without a scheme means http://, one without a port gets its scheme's default port;
//  - localhost and loopback addresses are never proxied;
//  - noProxy is a comma-separated list (entries trimmed, compared case-insensitively) of host
//    names (the host and its sub-domains; a leading "." or "*." matches sub-domains only),
//    IP addresses, CIDR ranges, entries with ":port" that match only that port, and "*".
std::string ChooseProxy(const ProxyEnv& env, std::string_view url);

// `proxy` (a URL, with or without scheme) with the password of its user information shown as
// "********"; any other text is returned unchanged.
std::string MaskProxyPassword(std::string_view proxy);

// ---- URLs ----

// Checks that `url` can be parsed as an absolute URL (a request can be built for it); the
// error's text reads: parse "URL": <reason>.
errors::Err ParseURLError(std::string_view url);

// `url` written back by libcurl's URL parser (scheme and host in lower case, the path
// normalised); `url` unchanged when it cannot be parsed.
std::string CanonicalURL(std::string_view url);

// Refuses a header name that is not an HTTP token and a header value holding CR, LF or NUL
// (Do and Stream check this too, before anything is sent). The error never holds the value.
errors::Err CheckHeader(const Header& h);

namespace testing {
// Makes the shared transport read the proxy variables again at its next request.
void ForgetProxyEnv();
}  // namespace testing

}  // namespace ks::http
