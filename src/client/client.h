#pragma once
// A small JSON-over-HTTPS REST client.
//
// Each verb makes one logical request: a JSON body, signing through the authoriser, a fresh
// "KS-" request identifier, a debug log entry, retries with growing waits after connection
// resets and 504 replies, and the mapping of error statuses to error values.
//
//   auto cfg = client::NewAPIConfig(base, std::nullopt, std::nullopt, signer, 2, 500ms, client::After);
//   customer::HybridConfiguration hc;
//   if (auto s = cfg.Get(cfg.GetAPIURL() + "/machine_config", client::Into(hc)); !s) ...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.h"
#include "errors/errors.h"
#include "http/http.h"
#include "jsonutil/jsonutil.h"

namespace ks::client {

using Json = jsonutil::Json;
using Duration = std::chrono::nanoseconds;

// A one-shot signal: calling it blocks until it fires.
using Signal = std::function<void()>;
// Given a duration, gives a signal that fires once the duration has passed (from the call on).
using AfterGetter = std::function<Signal(Duration)>;
// The standard one-shot timer.
Signal After(Duration d);

// ---- errors of HTTP statuses ----

class apiError final : public errors::Error {
 public:
  apiError(std::int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  std::int64_t Code() const { return code_; }
  const std::string& Message() const { return message_; }
  bool operator==(const apiError& o) const { return code_ == o.code_ && message_ == o.message_; }

 private:
  std::int64_t code_;
  std::string message_;
};

extern const std::shared_ptr<const apiError> ErrNotFound;           // 404 "item not found"
extern const std::shared_ptr<const apiError> ErrItemAlreadyExists;  // 409 "item already exists"
// Status -> error: 404 -> ErrNotFound, 409 -> ErrItemAlreadyExists; nothing else.
extern const std::map<std::int64_t, std::shared_ptr<const apiError>> errMap;

// ---- what a verb does with the reply body ----

class Output {
 public:
  using Decoder = std::function<errors::Status(const Json&)>;

  Output() = default;  // absent: the body is not decoded
  // The body bytes, unchanged.
  static Output Bytes(std::string& target) {
    Output o;
    o.bytes_ = &target;
    return o;
  }
  // The body parsed as JSON and handed to `decode`.
  static Output Decode(Decoder decode) {
    Output o;
    o.decode_ = std::move(decode);
    return o;
  }

  bool present() const { return bytes_ != nullptr || static_cast<bool>(decode_); }
  std::string* bytes() const { return bytes_; }
  const Decoder& decoder() const { return decode_; }

 private:
  std::string* bytes_ = nullptr;
  Decoder decode_;
};

// The body read into a record that has FromJSON(const Json&, T&) beside it (found by ADL).
template <class T>
Output Into(T& record) {
  return Output::Decode([&record](const Json& j) { return FromJSON(j, record); });
}
// The body read as a JSON value.
inline Output Into(Json& value) {
  return Output::Decode([&value](const Json& j) -> errors::Status {
    value = j;
    return {};
  });
}
// The body bytes.
inline Output Bytes(std::string& target) { return Output::Bytes(target); }

// ---- the client ----

class APIConfig {
 public:
  APIConfig(std::string baseURL, std::optional<std::string> stage, std::optional<std::string> version,
            const auth::RequestAuthorizer* signer, std::int64_t maxRetryAttempts, Duration baseRetryWait,
            AfterGetter afterGetter);

  // base, then "/" stage when present, then "/" version when present; "https://" is put in
  // front of a base holding no "http" anywhere.
  std::string GetAPIURL() const;

  // `input`: the JSON body, or nullopt for a request without a body.
  errors::Status Get(const std::string& url, const Output& output = {}) const;
  errors::Status Post(const std::string& url, const std::optional<Json>& input, const Output& output = {}) const;
  errors::Status Put(const std::string& url, const std::optional<Json>& input, const Output& output = {}) const;
  errors::Status Patch(const std::string& url, const std::optional<Json>& input) const;
  errors::Status Delete(const std::string& url) const;

  // Settings for tests and special callers (nothing in the run changes them): the limit on each
  // exchange (60 seconds), the request context header, the wait function.
  void SetExchangeTimeout(std::chrono::milliseconds limit) { exchangeTimeout_ = limit; }
  void SetContext(std::optional<std::string> context) { context_ = std::move(context); }
  void SetAfterGetter(AfterGetter afterGetter) { afterGetter_ = std::move(afterGetter); }

  // ---- inside the namespace (public for the tests) ----

  // The response (none when no reply arrived) and the error.
  std::pair<std::optional<http::Response>, errors::Err> apiRequest(const std::string& url, const std::string& method,
                                                                   const std::optional<Json>& input) const;

 private:
  std::string apiBaseURL_;
  std::optional<std::string> apiVersion_;
  std::optional<std::string> apiStage_;
  const auth::RequestAuthorizer* authorizer_;  // not owned; may be null
  std::optional<std::string> context_;
  std::int64_t maxRetryAttempts_;
  Duration baseRetryWait_;
  AfterGetter afterGetter_;
  std::chrono::milliseconds exchangeTimeout_{std::chrono::seconds(60)};
};

APIConfig NewAPIConfig(std::string baseURL, std::optional<std::string> stage, std::optional<std::string> version,
                       const auth::RequestAuthorizer* signer, std::int64_t maxRetryAttempts, Duration baseRetryWait,
                       AfterGetter afterGetter);

// The largest reply body of the service that is read (a larger one is a read error naming the
// limit), and the longest prefix of a reply body that an error quotes.
inline constexpr std::size_t kReplyLimit = 1024 * 1024;
inline constexpr std::size_t kQuotedBodyLimit = 1024;

// True after a connection reset before a reply arrived: a transport failure of kind Reset, or an
// error whose text holds "connection reset by peer" in any letter case.
bool shouldRetryRequest(const errors::Err& err);

// The retry rule of one attempt: try again after a send error that shouldRetryRequest accepts,
// or after a reply with status 504 (its body read whole or not); stop in every other case.
bool shouldRetryAttempt(const errors::Result<http::Response>& attempt);

// `body` when it is at most kQuotedBodyLimit bytes long; else its first bytes (whole UTF-8
// sequences) and a note of how many bytes were cut.
std::string quoteBody(std::string_view body);

// The body read into its target: `readErr` (the body could not be read whole) gives "read
// error" over it; else bytes into a byte target, or JSON into a decoder ("decode error" with the
// field "body", a bounded prefix of the body).
errors::Status decodeResponse(std::string_view body, const Output& output, const errors::Err& readErr = nullptr);

// "KS-" and a random version-4 UUID in canonical lower-case form: 39 characters.
std::string newRequestID();

// ---- SmartInt: an integer read from a JSON number or a quoted number ----

// The attribute-value record of the cloud provider's database, of which only N and S are read.
struct AttributeValue {
  std::optional<std::string> N;
  std::optional<std::string> S;
};

struct SmartInt {
  std::int64_t Value = 0;

  // Value as a JSON number.
  std::string MarshalJSON() const;
  // A JSON number or a quoted one; anything else (null included) gives "Failed to parse SmartInt"
  // with the field "raw_value".
  errors::Status UnmarshalJSON(std::string_view raw);
  std::int64_t GetIntValue() const { return Value; }
  // N first, else S; "Invalid numeric value" or "Invalid attribute value, must be S or N" with the
  // field "attribute_value".
  errors::Status UnmarshalDynamoDBAttributeValue(const AttributeValue& av);
};

Json ToJSON(const SmartInt& v);
errors::Status FromJSON(const Json& j, SmartInt& out);

}  // namespace ks::client
