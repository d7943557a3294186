/*
 * Sets up libcurl once and keeps one share handle, with its locks and the proxy settings, for the
 * whole process. Get builds the object on first use; libcurl then calls lock and unlock from
 * whichever thread touches shared data, while envMu_ guards the proxy settings separately.
 */
#include "http/share.h"

namespace ks::http::detail {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SharedTransport& SharedTransport::Get() {
  static SharedTransport* t = new SharedTransport();  // intentionally leaked, see share.h
  return *t;
}

SharedTransport::SharedTransport() {
  // Global set-up must come before the first other libcurl call, here curl_share_init.
  GlobalInit();
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedTransport::lock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedTransport::unlock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    // Without its locks a share handle is not safe to use: share nothing rather than race.
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
}

// libcurl calls these: nothing may escape them. std::mutex::lock reports only broken invariants.
void SharedTransport::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* self = static_cast<SharedTransport*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
    try {
      // One mutex per kind of data, so a thread using the DNS cache does not hold up one using the
      // connection pool.
      self->locks_[static_cast<size_t>(data)].lock();
    } catch (...) {
      std::terminate();
    }
  }
}

void SharedTransport::unlock(CURL*, curl_lock_data data, void* user) {
  auto* self = static_cast<SharedTransport*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks_[static_cast<size_t>(data)].unlock();
}

ProxyEnv SharedTransport::Proxies() {
  std::lock_guard g(envMu_);
  if (!envRead_) {
    env_ = ReadProxyEnv();
    envRead_ = true;
  }
  // Returned as a copy made under the lock, so a later ForgetProxies does not change the settings
  // of an exchange already under way.
  return env_;
}

void SharedTransport::ForgetProxies() {
  std::lock_guard g(envMu_);
  envRead_ = false;
}

}  // namespace ks::http::detail
