/*
 * Wraps libcurl's URL handle in an owning type. Parse fills the handle, the getters read it
 * through part(), and GetOrigin, ParseURLError and CanonicalURL build on those. A part that cannot
 * be read becomes nullopt or an empty string, not an error.
 */
#include "http/url.h"

#include <curl/curl.h>

#include "http/text.h"

namespace ks::http {

void URL::Free::operator()(void* handle) const { curl_url_cleanup(static_cast<CURLU*>(handle)); }

errors::Result<URL> URL::Parse(std::string_view text, Form form) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected(errors::Plain(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // Takes ownership before parsing, so the error return below frees the handle too.
  URL url(u);
  // Schemes libcurl cannot transfer still parse, so success does not mean the URL can be fetched.
  unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (form == Form::GuessScheme) flags |= CURLU_GUESS_SCHEME;
  if (form == Form::NoAuthority) flags |= CURLU_NO_AUTHORITY;
  // The view need not end in a null byte, which curl_url_set requires.
  std::string s(text);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), flags); rc != CURLUE_OK)
    return std::unexpected(errors::Plain(curl_url_strerror(rc)));
  return url;
}

std::optional<std::string> URL::part(int which, unsigned flags) const {
  char* v = nullptr;
  if (curl_url_get(static_cast<CURLU*>(handle_.get()), static_cast<CURLUPart>(which), &v, flags) != CURLUE_OK ||
      v == nullptr)
    return std::nullopt;
  // libcurl allocated v, so it is copied first and then released with curl_free.
  std::string out = v;
  curl_free(v);
  return out;
}

std::optional<std::string> URL::Scheme() const { return part(CURLUPART_SCHEME); }
std::optional<std::string> URL::User() const { return part(CURLUPART_USER); }
std::optional<std::string> URL::Password() const { return part(CURLUPART_PASSWORD); }
std::optional<std::string> URL::Host() const { return part(CURLUPART_HOST); }
std::optional<std::string> URL::Port() const { return part(CURLUPART_PORT); }
// For example, "443" for an https URL without a port.
std::string URL::PortOrDefault() const { return part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""); }
std::string URL::Text() const { return part(CURLUPART_URL).value_or(""); }

Origin URL::GetOrigin() const {
  Origin o;
  o.scheme = text::Lower(Scheme().value_or(""));
  o.host = text::Lower(Host().value_or(""));
  // "[fe80::1]" has 9 characters, so substr(1, 7) leaves "fe80::1". The size check keeps front()
  // and the subtraction valid.
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
    if (auto pct = o.host.find('%'); pct != std::string::npos) o.host.resize(pct);  // zone id
  }
  o.port = PortOrDefault();
  return o;
}

errors::Err ParseURLError(std::string_view url) {
  auto u = URL::Parse(url, URL::Form::NoAuthority);
  if (u) return nullptr;
  return errors::Plain("parse \"" + std::string(url) + "\": " + errors::Text(u.error()));
}

std::string CanonicalURL(std::string_view url) {
  auto u = URL::Parse(url);
  if (!u) return std::string(url);
  std::string text = u->Text();
  return text.empty() ? std::string(url) : text;
}

}  // namespace ks::http
