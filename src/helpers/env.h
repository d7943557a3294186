#pragma once
// The environment variables this program reads or sets, named once.
#include <string>
#include <string_view>

namespace ks::helpers::env {

inline constexpr std::string_view Path = "PATH";
inline constexpr std::string_view TmpDir = "TMPDIR";
inline constexpr std::string_view HostName = "HOSTNAME";
// Set from the operator's proxy flags for this process and its children.
inline constexpr std::string_view HTTPProxy = "HTTP_PROXY";
inline constexpr std::string_view HTTPSProxy = "HTTPS_PROXY";
inline constexpr std::string_view NoProxy = "NO_PROXY";

// The variable's value, or "" when it is unset.
std::string Get(std::string_view name);

// The directory for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string TempDir();

}  // namespace ks::helpers::env
