// The one way every metadata request is sent and its reply judged.

#include <atomic>
#include <fmt/format.h>

#include "vm/internal.h"
#include "vm/testing.h"

namespace ks::vm {

namespace {

endpoints& activeEndpoints() {
  static endpoints e = documentedEndpoints();
  return e;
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
      .maxBodyBytes = metadataReplyLimit,
  };
}

errors::Result<http::Request> newRequest(std::string method, std::string url) {
  if (auto err = http::ParseURLError(url)) return std::unexpected(err);
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

namespace {
std::atomic<std::size_t> metadataReplies{0};
}  // namespace

std::size_t MetadataReplies() { return metadataReplies.load(); }

errors::Result<std::string> sendRequest(const http::Request& request) {
  // The transport refuses a header value that would smuggle further header lines into the
  // request (the IMDSv2 token is passed on as it came) before anything is sent.
  auto resp = http::Do(request, metadataOptions());
  if (!resp) return std::unexpected(errors::WithContext(resp.error(), "failed to send request to the server"));
  metadataReplies.fetch_add(1);
  // A reply arrived: its status decides first, whatever became of its body.
  if (resp->status != 200) {
    return std::unexpected(
        errors::New(fmt::format("unexpected code received during getting instance metadata - {}", resp->status)));
  }
  if (resp->bodyError) return std::unexpected(errors::WithContext(resp->bodyError, "failed to read response body"));
  return std::move(resp->body);
}

namespace testing {

ScopedEndpoints::ScopedEndpoints(endpoints e) : saved_(activeEndpoints()) { activeEndpoints() = std::move(e); }
ScopedEndpoints::~ScopedEndpoints() { activeEndpoints() = saved_; }

}  // namespace testing

}  // namespace ks::vm
