#pragma once
#include <string_view>

// Settings fixed when the program is built.
namespace ks::config {

// Version text shown by --version: a version-control description of the build.
extern const std::string_view Version;

// Base URL of the service's integration API; empty unless the builder set KS_API_URL.
extern const std::string_view ApiUrl;

}  // namespace ks::config
