#include "client/client.h"

#include <cerrno>
#include <cmath>
#include <random>
#include <thread>

#include "log/log.h"

namespace ks::client {

// ---------------------------------------------------------------------------------------------
// errors of HTTP statuses

const std::shared_ptr<const apiError> ErrNotFound = std::make_shared<const apiError>(404, "item not found");
const std::shared_ptr<const apiError> ErrItemAlreadyExists =
    std::make_shared<const apiError>(409, "item already exists");
const std::map<std::int64_t, std::shared_ptr<const apiError>> errMap = {
    {404, ErrNotFound},
    {409, ErrItemAlreadyExists},
};

// ---------------------------------------------------------------------------------------------
// helpers

Signal After(Duration d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  return [deadline] { std::this_thread::sleep_until(deadline); };
}

std::string newRequestID() {
  std::random_device rd;  // getrandom(2) / /dev/urandom on Linux
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    unsigned v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string out = "KS-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

namespace {

// JSON has no NaN or infinity: refuse them rather than let nlohmann write null.
errors::Err unencodable(const Json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    double d = j.get<double>();
    return errors::Plain(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
  }
  if (j.is_structured())
    for (const auto& e : j)
      if (auto err = unencodable(e)) return err;
  return nullptr;
}

// A number of seconds as the log writes it: 1 for one second, 0.5 for half of one.
Json seconds(Duration d) {
  double s = static_cast<double>(d.count()) / 1e9;
  if (std::floor(s) == s && std::fabs(s) < 9e15) return Json(static_cast<std::int64_t>(s));
  return Json(s);
}

}  // namespace

bool shouldRetryRequest(const errors::Err& err) {
  if (!err) return false;
  if (http::FailureOf(err) == http::Failure::Reset) return true;
  std::string text = errors::Text(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("connection reset by peer") != std::string::npos;
}

bool shouldRetryAttempt(const errors::Result<http::Response>& attempt) {
  if (!attempt) return shouldRetryRequest(attempt.error());
  // A reply arrived: only a gateway time-out is tried again, whatever became of its body. Any
  // other reply stands, even with a body cut short (the request may have taken effect).
  return attempt->status == 504;
}

std::string quoteBody(std::string_view body) {
  if (body.size() <= kQuotedBodyLimit) return std::string(body);
  size_t cut = kQuotedBodyLimit;
  // Not inside a UTF-8 sequence: back to the byte that starts it.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++back) --cut;
  return std::string(body.substr(0, cut)) + "… (cut after " + std::to_string(cut) + " bytes)";
}

errors::Status decodeResponse(std::string_view body, const Output& output, const errors::Err& readErr) {
  if (readErr) return std::unexpected(errors::WithContext(readErr, "read error"));
  if (std::string* target = output.bytes()) {
    target->assign(body);
    return {};
  }
  if (!output.decoder()) return {};
  errors::Err parseErr;
  if (auto j = jsonutil::ParseDocument(body); !j) {
    parseErr = errors::Plain(j.error());
  } else if (auto s = output.decoder()(*j); !s) {
    parseErr = s.error();
  }
  if (parseErr)
    return std::unexpected(
        errors::WithContext(parseErr, "decode error", errors::Fields{{"body", quoteBody(body)}}));
  return {};
}

// ---------------------------------------------------------------------------------------------
// the client

APIConfig::APIConfig(std::string baseURL, std::optional<std::string> stage, std::optional<std::string> version,
                     const auth::RequestAuthorizer* signer, std::int64_t maxRetryAttempts, Duration baseRetryWait,
                     AfterGetter afterGetter)
    : apiBaseURL_(std::move(baseURL)),
      apiVersion_(std::move(version)),
      apiStage_(std::move(stage)),
      authorizer_(signer),
      maxRetryAttempts_(maxRetryAttempts),
      baseRetryWait_(baseRetryWait),
      afterGetter_(std::move(afterGetter)) {}

APIConfig NewAPIConfig(std::string baseURL, std::optional<std::string> stage, std::optional<std::string> version,
                       const auth::RequestAuthorizer* signer, std::int64_t maxRetryAttempts, Duration baseRetryWait,
                       AfterGetter afterGetter) {
  return APIConfig(std::move(baseURL), std::move(stage), std::move(version), signer, maxRetryAttempts,
                   baseRetryWait, std::move(afterGetter));
}

std::string APIConfig::GetAPIURL() const {
  std::string url = apiBaseURL_;
  if (url.find("http") == std::string::npos) url = "https://" + url;
  if (apiStage_) url += "/" + *apiStage_;
  if (apiVersion_) url += "/" + *apiVersion_;
  return url;
}

std::pair<std::optional<http::Response>, errors::Err> APIConfig::apiRequest(const std::string& url,
                                                                            const std::string& method,
                                                                            const std::optional<Json>& input) const {
  const errors::Fields urlFields{{"url", url}, {"method", method}};
  auto fail = [](errors::Err err) { return std::pair<std::optional<http::Response>, errors::Err>{std::nullopt, err}; };

  // 1. One exchange: the shared transport, 60 seconds (or the injected limit) for all of it.
  http::Options opts;
  opts.shared = true;
  opts.useProxy = true;
  opts.timeout = exchangeTimeout_;
  opts.maxBodyBytes = kReplyLimit;

  // 2. The body.
  http::Request req;
  req.method = method;
  req.url = url;
  if (input) {
    if (auto err = unencodable(*input))
      return fail(errors::WithContext(err, "Failed to marshal HTTP request input into JSON", urlFields));
    req.body = jsonutil::Marshal(*input);
  }

  // 3. A request can only be built for a URL that parses.
  if (auto err = http::ParseURLError(url)) return fail(errors::WithContext(err, "Failed to create HTTP request object", urlFields));

  // 4. Content type, also without a body.
  req.headers.push_back({"Content-Type", "application/json"});

  // 5. Signing, once for all attempts.
  if (authorizer_ != nullptr) {
    auto signedReq = authorizer_->SignRequest(std::move(req));
    if (!signedReq) return fail(errors::WithContext(signedReq.error(), "Failed to sign API request", urlFields));
    req = std::move(*signedReq);
  }
  // Nothing goes out with a header value that would split the request (the key included); the
  // error names the header only.
  for (const auto& h : req.headers)
    if (auto err = http::CheckHeader(h)) return fail(err);

  // 6., 7. Request ID and context.
  const std::string requestID = newRequestID();
  req.headers.push_back({"X-Kestrune-Request-ID", requestID});
  if (context_) req.headers.push_back({"X-Kestrune-Request-Context", *context_});

  // 8. The entry of the call: no headers, so neither the key nor the signature.
  log::Fields logFields{
      {"request_id", requestID},
      {"request_context", context_ ? Json(*context_) : Json(nullptr)},
      {"payload", input ? *input : Json(nullptr)},
      {"url", url},
      {"method", method},
  };
  log::Debug("Making API call", logFields);

  // 9. Attempts.
  std::optional<http::Response> resp;
  errors::Err sendErr;
  const std::int64_t attempts = std::max<std::int64_t>(maxRetryAttempts_, 0);
  for (std::int64_t k = 0; k <= attempts; ++k) {
    if (k > 0) {
      auto factor = static_cast<std::int64_t>(std::pow(2.0, static_cast<double>(k - 1)));
      Duration wait = baseRetryWait_ * factor;
      if (afterGetter_) afterGetter_(wait)();
      log::Fields retryFields = logFields;
      retryFields["retry_attempt"] = k;
      retryFields["delay_seconds"] = seconds(wait);
      log::Debug("Retrying API call after delay", retryFields);
    }
    auto result = http::Do(req, opts);
    const bool again = shouldRetryAttempt(result);
    if (result) {
      sendErr = nullptr;
      resp = std::move(*result);  // a 504 followed by another attempt is dropped with its body
    } else {
      resp.reset();
      sendErr = result.error();
    }
    if (!again) break;
  }

  // 10. The outcome.
  if (!resp) return fail(sendErr);
  if (resp->status > 299) {
    // Whatever was read of the body is its text (a body that failed half-way included), quoted
    // as a bounded prefix.
    const std::string text = quoteBody(resp->body);
    errors::Fields fields{
        {"code", static_cast<std::int64_t>(resp->status)},
        {"body", text},
        {"url", http::CanonicalURL(url)},
        {"method", method},
        {"request_id", requestID},
    };
    errors::Err inner;
    if (auto it = errMap.find(resp->status); it != errMap.end()) inner = it->second;
    // A proxy's own refusal inside its tunnel (an inspecting proxy's 403) says so after the body.
    else inner = std::make_shared<apiError>(
        resp->status, text + http::CauseText(http::DiagnoseReply(*resp, http::ProxyFor(url), url)));
    return {std::move(resp), errors::WithContext(inner, "API error", fields)};
  }
  return {std::move(resp), nullptr};
}

errors::Status APIConfig::Get(const std::string& url, const Output& output) const {
  auto [resp, err] = apiRequest(url, "GET", std::nullopt);
  if (err) return std::unexpected(errors::WithContext(err, "Failed to load resource"));
  if (output.present()) {
    if (auto s = decodeResponse(resp->body, output, resp->bodyError); !s)
      return std::unexpected(
          errors::WithContext(s.error(), "Failed to decode GET response", errors::Fields{{"url", url}}));
  }
  return {};
}

errors::Status APIConfig::Post(const std::string& url, const std::optional<Json>& input, const Output& output) const {
  auto [resp, err] = apiRequest(url, "POST", input);
  if (resp && resp->status == 409) {
    log::Error("Failed to create new resource - item already exists", {{"url", url}});
    return std::unexpected(ErrItemAlreadyExists);
  }
  if (err) return std::unexpected(errors::WithContext(err, "Failed to create new resource"));
  if (output.present()) {
    if (auto s = decodeResponse(resp->body, output, resp->bodyError); !s)
      return std::unexpected(
          errors::WithContext(s.error(), "Failed to decode POST response", errors::Fields{{"url", url}}));
  }
  return {};
}

errors::Status APIConfig::Put(const std::string& url, const std::optional<Json>& input, const Output& output) const {
  auto [resp, err] = apiRequest(url, "PUT", input);
  if (err) return std::unexpected(errors::WithContext(err, "Failed to update resource"));
  if (output.present()) {
    if (auto s = decodeResponse(resp->body, output, resp->bodyError); !s)
      return std::unexpected(
          errors::WithContext(s.error(), "Failed to decode Put response", errors::Fields{{"url", url}}));
  }
  return {};
}

errors::Status APIConfig::Patch(const std::string& url, const std::optional<Json>& input) const {
  auto [resp, err] = apiRequest(url, "PATCH", input);
  if (err) return std::unexpected(errors::WithContext(err, "Failed to partially update resource"));
  return {};
}

errors::Status APIConfig::Delete(const std::string& url) const {
  auto [resp, err] = apiRequest(url, "DELETE", std::nullopt);
  if (err) return std::unexpected(errors::WithContext(err, "Failed to delete resource"));
  return {};
}

}  // namespace ks::client
