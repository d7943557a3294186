// The one way every metadata request is sent and its reply judged.

#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>

#include "vm/internal.h"
#include "vm/testing.h"

namespace ks::vm {

namespace {

endpoints& activeEndpoints() {
  static endpoints e = documentedEndpoints();
  return e;
}

struct urlParts {
  std::string scheme;
  std::string host;  // without brackets for an IPv6 literal
};

// Splits an http(s) URL far enough to know its host; the error reads like a URL parser's.
errors::Result<urlParts> parseURL(const std::string& url) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(errors::Plain(fmt::format("parse \"{}\": {}", url, why)));
  };
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return bad("invalid character in URL");
  }
  auto sep = url.find("://");
  if (sep == std::string::npos) return bad("missing protocol scheme");
  urlParts p;
  p.scheme = url.substr(0, sep);
  if (p.scheme != "http" && p.scheme != "https") return bad("unsupported protocol scheme");
  std::string_view rest(url);
  rest.remove_prefix(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    p.host = std::string(authority.substr(1, close - 1));
  } else {
    p.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (p.host.empty()) return bad("missing host");
  return p;
}

}  // namespace

endpoints documentedEndpoints() {
  return endpoints{
      .metadataURL = fmt::format("http://{}", metadataAddress),
      .gcpURL = fmt::format("http://{}", gcpMetadataHost),
      .connectTimeout = metadataConnectTimeout,
      .timeout = metadataTimeout,
  };
}

const endpoints& currentEndpoints() { return activeEndpoints(); }

http::Options metadataOptions() {
  const endpoints& e = currentEndpoints();
  return http::Options{
      .shared = false,
      .useProxy = false,
      .connectTimeout = e.connectTimeout,
      .timeout = e.timeout,
  };
}

errors::Result<http::Request> newRequest(std::string method, std::string url) {
  auto parts = parseURL(url);
  if (!parts) return std::unexpected(parts.error());
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

errors::Result<std::string> sendRequest(const http::Request& request) {
  http::Options opts = metadataOptions();

  // A header value that holds a line break would smuggle further header lines into the request
  // (the IMDSv2 token is passed on as it came).
  for (const auto& h : request.headers) {
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(errors::WithContext(
          errors::Plain(fmt::format("invalid header field value for \"{}\"", h.name)),
          "failed to send request to the server"));
    }
  }

  auto resp = http::Do(request, opts);
  if (!resp) {
    // The status line and headers arrived but the body was cut short.
    if (auto te = errors::As<http::TransportError>(resp.error()); te && te->CurlCode() == CURLE_PARTIAL_FILE) {
      return std::unexpected(errors::WithContext(resp.error(), "failed to read response body"));
    }
    return std::unexpected(errors::WithContext(resp.error(), "failed to send request to the server"));
  }
  if (resp->status != 200) {
    return std::unexpected(
        errors::New(fmt::format("unexpected code received during getting instance metadata - {}", resp->status)));
  }
  return std::move(resp->body);
}

namespace testing {

ScopedEndpoints::ScopedEndpoints(endpoints e) : saved_(activeEndpoints()) { activeEndpoints() = std::move(e); }
ScopedEndpoints::~ScopedEndpoints() { activeEndpoints() = saved_; }

}  // namespace testing

}  // namespace ks::vm
