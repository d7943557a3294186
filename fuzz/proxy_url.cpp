// Proxy settings and URLs (values cut at NUL bytes: HTTP proxy, HTTPS proxy, NO_PROXY, URL):
// the proxy choice, URL checks and the password mask.
#include "fuzz.h"
#include "http/http.h"
#include "http/proxy.h"
#include "http/url.h"
#include "ssmagent/ssmagent.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = fuzz::Split(fuzz::Text(data, size), 4);
  v.resize(4);
  http::ProxyEnv env{v[0], v[1], v[2]};
  (void)http::ChooseProxy(env, v[3]);
  (void)http::ParseURLError(v[3]);
  (void)http::CanonicalURL(v[3]);

  for (const std::string& proxy : v) {
    std::string masked = http::MaskProxyPassword(proxy);
    FUZZ_CHECK(http::MaskProxyPassword(masked) == masked);  // masking twice changes nothing more
    FUZZ_CHECK(ssmagent::maskProxyPassword(proxy) == masked);
    FUZZ_CHECK(masked == proxy || masked.find("********") != std::string::npos);
  }
  return 0;
}
