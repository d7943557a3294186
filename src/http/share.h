#pragma once
// Process-wide libcurl state (internal to src/http).
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "http/proxy.h"

namespace ks::http::detail {

// curl_global_init, once per process.
void GlobalInit();

// The shared transport: a share handle for connections, DNS and TLS sessions, and the proxy
// settings of the run, read at the first request that asks for them.
class SharedTransport {
 public:
  // Never destroyed: easy handles of other static objects may still refer to it at exit.
  static SharedTransport& Get();

  CURLSH* Handle() const { return share_; }
  ProxyEnv Proxies();
  void ForgetProxies();

 private:
  SharedTransport();
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;  // null when libcurl refused to set it up: every exchange is then private
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex envMu_;
  bool envRead_ = false;
  ProxyEnv env_;
};

}  // namespace ks::http::detail
