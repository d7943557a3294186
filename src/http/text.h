#pragma once
// Small text helpers of the transport.
#include <string>
#include <string_view>

namespace ks::http::text {

std::string Lower(std::string_view s);
std::string_view Trim(std::string_view s);

// True for an HTTP token (a method or a header name): visible ASCII without separators.
bool IsToken(std::string_view s);

// "GET" -> "Get": the method as this client's error texts write it (Get "URL": ...).
std::string MethodInErrors(std::string_view method);

}  // namespace ks::http::text
