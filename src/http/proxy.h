#pragma once
// Proxy choice: which proxy (if any) a request to a URL goes through, from the environment
// variables that name proxies. Pure functions over text; the transport reads the environment
// once (see http.h) and asks ChooseProxy for every hop.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ks::http {

// The environment variables of the proxy choice: the upper-case form wins over the lower-case one.
inline constexpr std::string_view kHTTPProxyVar = "HTTP_PROXY";
inline constexpr std::string_view kHTTPSProxyVar = "HTTPS_PROXY";
inline constexpr std::string_view kNoProxyVar = "NO_PROXY";

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy; empty counts as unset
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// Reads the proxy variables from the environment now.
ProxyEnv ReadProxyEnv();

// The proxy URL for `url` ("" for a direct connection):
//  - http:// URLs use httpProxy, https:// URLs use httpsProxy only;
//  - a proxy without a scheme means http://, one without a port gets its scheme's default port;
//  - localhost and loopback addresses are never proxied;
//  - noProxy is a comma-separated list (entries trimmed, compared case-insensitively) of host
//    names (the host and its sub-domains; a leading "." or "*." matches sub-domains only),
//    IP addresses, CIDR ranges, entries with ":port" that match only that port, and "*".
std::string ChooseProxy(const ProxyEnv& env, std::string_view url);

// True when the NO_PROXY list `noProxy` says that host:port is reached directly (`host` in lower
// case, an IPv6 address without brackets).
bool NoProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port);

// Where the password of `proxy`'s user information (a URL, with or without scheme) lies, as
// offset and length: between the first ":" after the scheme and the last "@"; nullopt when
// there is none.
std::optional<std::pair<size_t, size_t>> ProxyPasswordSpan(std::string_view proxy);
// `proxy` with that password shown as "********"; any other text is returned unchanged.
std::string MaskProxyPassword(std::string_view proxy);

// Every appearance of `proxy` in `text` with its password masked (libcurl repeats a proxy value
// that it refuses in its error text).
void MaskProxyIn(std::string& text, const std::string& proxy);

}  // namespace ks::http
