// The operator's proxy settings: the process environment and the check run once per run.
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "helpers/env.h"
#include "helpers/utf8.h"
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

errors::Status ProxyConfig::Validate() const {
  for (const Setting& s : {Setting{"--http-proxy", HTTPProxy}, Setting{"--https-proxy", HTTPSProxy},
                           Setting{"--no-proxy", NoProxy}}) {
    // systemd ignores an Environment= assignment whose value is not UTF-8: the agent would run
    // without the proxy the operator gave.
    if (!helpers::utf8::Valid(s.value)) {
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
