/*
 * Sorts failed exchanges into kinds that callers can act on, and finds the proxy's part in them.
 * Classify maps a libcurl result and errno to a Failure, while FailureOf and DiagnosisOf read what
 * a TransportError already carries. DiagnoseReply covers the other case, a completed exchange
 * whose reply came from the proxy and not the server; it fills in ExchangeFacts and leaves the
 * wording to Diagnose.
 */
#include "http/failure.h"

#include <curl/curl.h>

#include <cerrno>

#include "http/share.h"
#include "http/text.h"
#include "http/url.h"

namespace ks::http {

namespace detail {

Failure Classify(int curlCode, int osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_PARTIAL_FILE:
      return Failure::CutShort;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // libcurl has one code for many socket errors; only the errno tells a reset by the peer from
      // the rest.
      return osErrno == ECONNRESET ? Failure::Reset : Failure::Other;
    case CURLE_SSL_CONNECT_ERROR:
      // A reset during the handshake is a reset, not a verdict on the peer's TLS.
      return osErrno == ECONNRESET ? Failure::Reset : Failure::TLS;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::TimedOut;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ECONNREFUSED ? Failure::Refused : Failure::Other;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Failure::TLS;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::TooManyRedirects;
    default:
      return Failure::Other;
  }
}

}  // namespace detail

std::optional<Failure> FailureOf(const errors::Err& err) {
  // An error of another type gives nullopt, which differs from Failure::Other.
  if (auto te = errors::As<TransportError>(err)) return te->Kind();
  return std::nullopt;
}

Diagnosis DiagnoseReply(const Response& reply, const std::string& proxy, std::string_view url) {
  // Only statuses with which a proxy may report its own refusal or failure are looked at.
  if (proxy.empty() || (reply.status != 403 && reply.status != 407 && reply.status < 500)) return {};
  std::string marker;
  for (const auto& h : reply.headers) {
    std::string name = text::Lower(h.name);
    if (name == "x-squid-error" || name == "proxy-status") marker = h.name + ": " + h.value;
  }
  // Without one of these headers the reply may be the server's own, so the proxy is not blamed.
  if (marker.empty()) return {};
  ExchangeFacts f;
  // Passing the status as the CONNECT reply leads Diagnose into its proxy branch: 407 becomes
  // ProxyAuthentication, 403 or 503 ProxyRefused.
  f.connectCode = reply.status;
  f.proxy = proxy;
  if (auto u = URL::Parse(url)) {
    f.host = u->GetOrigin().host;
    f.port = u->GetOrigin().port;
  }
  Diagnosis d = Diagnose(f);
  d.summary += " (" + marker + ")";
  return d;
}

std::string ProxyFor(std::string_view url) { return ChooseProxy(detail::SharedTransport::Get().Proxies(), url); }

std::optional<Diagnosis> DiagnosisOf(const errors::Err& err) {
  if (auto te = errors::As<TransportError>(err)) return te->GetDiagnosis();
  return std::nullopt;
}

}  // namespace ks::http
