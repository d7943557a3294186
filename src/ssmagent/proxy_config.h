#pragma once
#include <string>

#include "errors/errors.h"

namespace ks::ssmagent {

// The operator's proxy settings; each empty when not given.
struct ProxyConfig {
  std::string HTTPProxy;   // --http-proxy
  std::string HTTPSProxy;  // --https-proxy
  std::string NoProxy;     // --no-proxy

  // Sets HTTP_PROXY, HTTPS_PROXY and NO_PROXY of this process for each non-empty setting;
  // an empty one leaves its variable as inherited.
  void SetEnv() const;

  // Refuses a setting that cannot be written safely into the agent's systemd drop-in (a line
  // break or another control character). Checked at the start of the run, before anything on
  // the machine changes.
  errors::Status Validate() const;
};

// Proxy settings that passed Validate. The run checks the operator's settings once, at its
// start, and hands this on, so the check is neither repeated nor forgotten on the way.
class CheckedProxy {
 public:
  static errors::Result<CheckedProxy> From(const ProxyConfig& proxy);
  const ProxyConfig& get() const { return proxy_; }

 private:
  explicit CheckedProxy(ProxyConfig proxy) : proxy_(std::move(proxy)) {}
  ProxyConfig proxy_;
};

}  // namespace ks::ssmagent
