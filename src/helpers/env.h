#pragma once
// The environment variables this program reads or sets, named once.
#include <string>
#include <string_view>

#include "http/proxy.h"

namespace ks::helpers::env {

inline constexpr std::string_view Path = "PATH";
inline constexpr std::string_view TmpDir = "TMPDIR";
inline constexpr std::string_view HostName = "HOSTNAME";
// Set from the operator's proxy flags for this process and its children; the transport, which
// reads them, names them.
inline constexpr std::string_view HTTPProxy = http::kHTTPProxyVar;
inline constexpr std::string_view HTTPSProxy = http::kHTTPSProxyVar;
inline constexpr std::string_view NoProxy = http::kNoProxyVar;

// The variable's value, or "" when it is unset.
std::string Get(std::string_view name);

// The directory for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string TempDir();

}  // namespace ks::helpers::env
