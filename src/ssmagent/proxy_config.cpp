// The operator's proxy settings: the process environment and the check run once per run.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "helpers/env.h"
#include "ssmagent/proxy_config.h"

namespace ks::ssmagent {

namespace {

struct Setting {
  const char* flag;
  const std::string& value;
};

}  // namespace

void ProxyConfig::SetEnv() const {
  auto set = [](std::string_view name, const std::string& value) {
    if (!value.empty()) ::setenv(std::string(name).c_str(), value.c_str(), 1);  // a failure is ignored
  };
  set(helpers::env::HTTPProxy, HTTPProxy);
  set(helpers::env::HTTPSProxy, HTTPSProxy);
  set(helpers::env::NoProxy, NoProxy);
}

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3fu);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

errors::Status ProxyConfig::Validate() const {
  for (const Setting& s : {Setting{"--http-proxy", HTTPProxy}, Setting{"--https-proxy", HTTPSProxy},
                           Setting{"--no-proxy", NoProxy}}) {
    // systemd ignores an Environment= assignment whose value is not UTF-8: the agent would run
    // without the proxy the operator gave.
    if (!validUTF8(s.value)) {
      return std::unexpected(errors::New(fmt::format("The value of {} is not valid UTF-8, which is not allowed", s.flag),
                                         errors::Fields{{"flag", s.flag}}));
    }
    for (unsigned char ch : s.value) {
      if (ch < 0x20 || ch == 0x7f) {
        // The value itself stays out of the error: it may hold a password.
        return std::unexpected(errors::New(
            fmt::format("The value of {} contains a line break or another control character, which is not allowed",
                        s.flag),
            errors::Fields{{"flag", s.flag}}));
      }
    }
  }
  return {};
}

errors::Result<CheckedProxy> CheckedProxy::From(const ProxyConfig& proxy) {
  if (auto ok = proxy.Validate(); !ok) return std::unexpected(ok.error());
  return CheckedProxy(proxy);
}

}  // namespace ks::ssmagent
