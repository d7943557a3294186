#pragma once
// URLs through libcurl's URL parser: one owner of the parser handle, and the few questions the
// transport asks of a URL.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace ks::http {

// Where a URL leads: the scheme and host in lower case (an IPv6 host without brackets or zone)
// and the port, explicit or the scheme's default. Two URLs with equal origins reach the same
// service; credentials meant for one origin go to no other.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// A parsed URL. Parse refuses what libcurl's parser refuses (the error is the parser's reason);
// the parts come back as libcurl writes them.
class URL {
 public:
  enum class Form {
    Strict,       // an absolute URL with a scheme and a host
    GuessScheme,  // a missing scheme is taken as http://
    NoAuthority,  // an absolute URL whose host may be empty
  };
  static errors::Result<URL> Parse(std::string_view text, Form form = Form::Strict);

  std::optional<std::string> Scheme() const;
  std::optional<std::string> User() const;
  std::optional<std::string> Password() const;
  std::optional<std::string> Host() const;
  std::optional<std::string> Port() const;  // only when the URL names one
  std::string PortOrDefault() const;        // the scheme's default when it names none
  std::string Text() const;                 // the whole URL, normalised

  Origin GetOrigin() const;

 private:
  struct Free {
    void operator()(void* handle) const;
  };
  explicit URL(void* handle) : handle_(handle) {}
  std::optional<std::string> part(int which, unsigned flags = 0) const;

  std::unique_ptr<void, Free> handle_;
};

// Checks that `url` can be parsed as an absolute URL (a request can be built for it); the
// error's text reads: parse "URL": <reason>.
errors::Err ParseURLError(std::string_view url);

// `url` written back by libcurl's URL parser (scheme and host in lower case, the path
// normalised); `url` unchanged when it cannot be parsed.
std::string CanonicalURL(std::string_view url);

}  // namespace ks::http
