// Diagnose: the cause and fix of a failed exchange, from libcurl's result and what it saw.
#include "http/diagnosis.h"

#include <curl/curl.h>

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "http/proxy.h"

namespace ks::http {

namespace {

// OpenSSL's verification results (X509_V_ERR_*), as libcurl reports them.
constexpr long kUnableToGetIssuer = 2;
constexpr long kNotYetValid = 9;
constexpr long kExpired = 10;
constexpr long kSelfSignedLeaf = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kUnableToGetIssuerLocally = 20;
constexpr long kUnableToVerifyLeaf = 21;
constexpr long kUntrusted = 27;
constexpr long kHostnameMismatch = 62;

// Writes the time in UTC, the zone that certificate dates use, so that both can be compared by eye
// in one message. With a four-digit year the text has 23 characters, so it fits the 32-byte buffer
// with its NUL.
std::string clockText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// A date as libcurl writes a certificate's ("Jan  1 00:00:00 2027 GMT"), or nullopt.
std::optional<std::time_t> certDate(const std::string& text) {
  std::tm tm{};
  // The format ends before the zone, so a trailing " GMT" is left unread and only a failed match
  // gives nullopt.
  const char* end = strptime(text.c_str(), "%b %d %H:%M:%S %Y", &tm);
  if (end == nullptr) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the machine's own time zone.
  return timegm(&tm);
}

std::string where(const ExchangeFacts& f) { return f.port.empty() ? f.host : f.host + ":" + f.port; }

// f.proxy is kept as configured and may hold a password, so every message takes the proxy from
// here.
std::string proxyShown(const ExchangeFacts& f) { return MaskProxyPassword(f.proxy); }

// Whose certificate a TLS failure is about.
std::string peer(const ExchangeFacts& f) { return f.peerIsProxy ? "the proxy " + f.proxyHost : f.host; }

// Starts from the chain's first certificate and lets the loop replace it with the first one whose
// own dates explain the failure, such as an expired intermediate behind a current server
// certificate. With an empty chain `cert` stays null and the wording does without a date.
Diagnosis validity(const ExchangeFacts& f, bool notYet) {
  // the certificate whose dates the clock is outside of, else the server's own
  const CertificateFacts* cert = f.chain.empty() ? nullptr : &f.chain.front();
  for (const auto& c : f.chain) {
    auto from = certDate(c.notBefore), until = certDate(c.notAfter);
    // A date that does not parse never matches, so its certificate is passed over. With the clock
    // at 1 March 2027 and notYet false, a notAfter of "Feb  1 00:00:00 2027 GMT" matches.
    if (notYet ? (from && *from > f.now) : (until && *until < f.now)) {
      cert = &c;
      break;
    }
  }
  std::string now = clockText(f.now);
  if (notYet) {
    std::string since = cert != nullptr && !cert->notBefore.empty() ? "is valid from " + cert->notBefore : "is not valid yet";
    return {Cause::NotYetValid, fmt::format("the certificate of {} {}, but this machine's clock says {}", peer(f), since, now),
            "set the clock (timedatectl set-ntp true, or date -s with the right time)"};
  }
  std::string until = cert != nullptr && !cert->notAfter.empty() ? "expired on " + cert->notAfter : "has expired";
  return {Cause::Expired, fmt::format("the certificate of {} {} (this machine's clock says {})", peer(f), until, now),
          "if the clock is right, the server's certificate must be renewed; else set the clock (timedatectl set-ntp true)"};
}

Diagnosis untrusted(const ExchangeFacts& f) {
  // The chain runs from the server's own certificate upwards, so the issuer of the last one names
  // the authority it leads to.
  std::string end = f.chain.empty() ? "a certificate authority" : "\"" + f.chain.back().issuer + "\"";
  return {Cause::UntrustedIssuer,
          fmt::format("the certificate chain of {} ends at {}, which this machine does not trust", peer(f), end),
          "if a proxy inspects TLS, add its CA certificate to the system's trust store "
          "(update-ca-certificates; update-ca-trust on the RPM family)"};
}

}  // namespace

// Follows the order in which a connection is built: the proxy's reply, name lookup, connecting,
// then TLS. connectCode counts only with a proxy and from 300 up, so 0 (no reply) and 200 (tunnel
// open) both go on to libcurl's result.
Diagnosis Diagnose(const ExchangeFacts& f) {
  // The proxy's answer to CONNECT comes first: past a refused tunnel nothing else was tried.
  if (!f.proxy.empty() && f.connectCode >= 300) {
    if (f.connectCode == 407)
      return {Cause::ProxyAuthentication,
              fmt::format("the proxy {} asked for authentication (407) for {}", proxyShown(f), where(f)),
              "check the user name and password in the proxy URL; percent-encode @ : / % in them (%40 %3A %2F %25)"};
    return {Cause::ProxyRefused,
            fmt::format("the proxy {} refused the tunnel to {} ({})", proxyShown(f), where(f), f.connectCode),
            f.connectCode == 403
                ? fmt::format("the proxy's policy forbids it: ask its administrators to allow CONNECT to {} on port {}",
                              f.host, f.port)
                : std::string("ask the proxy's administrators why it refuses the tunnel")};
  }
  switch (static_cast<CURLcode>(f.curlCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Cause::ProxyNotResolved,
              fmt::format("the proxy's name {} does not resolve on this machine", f.proxyHost),
              "check the host name in the proxy URL and the machine's DNS (/etc/resolv.conf)"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Cause::NotResolved, fmt::format("the name {} does not resolve on this machine", f.host),
              "check the name and the machine's DNS (/etc/resolv.conf), or set --https-proxy if only a proxy reaches it"};
    case CURLE_COULDNT_CONNECT:
      // With a proxy set, the connection that libcurl tries is the one to the proxy. Without one
      // the result stays Cause::None, as libcurl's own words already say it.
      if (!f.proxy.empty())
        return {Cause::ProxyUnreachable, fmt::format("nothing accepts connections at the proxy {}", proxyShown(f)),
                "check the proxy URL's host and port, and that the proxy runs"};
      return {};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      // Only these TLS results go on to the switch on verifyResult below.
      break;
    default:
      return {};
  }
  switch (f.verifyResult) {
    case kNotYetValid:
      return validity(f, true);
    case kExpired:
      return validity(f, false);
    case kUnableToGetIssuer:
    case kSelfSignedLeaf:
    case kSelfSignedInChain:
    case kUnableToGetIssuerLocally:
    case kUnableToVerifyLeaf:
    case kUntrusted:
      return untrusted(f);
    case kHostnameMismatch:
      break;
    default:
      // libcurl can compare the host name itself after OpenSSL has accepted the chain, so a
      // mismatch may arrive with a verifyResult of 0. CURLE_PEER_FAILED_VERIFICATION therefore
      // goes on to the name message, while the other two results stay without a diagnosis.
      if (static_cast<CURLcode>(f.curlCode) != CURLE_PEER_FAILED_VERIFICATION) return {};
  }
  std::string holder = f.chain.empty() ? std::string() : " (it is for \"" + f.chain.front().subject + "\")";
  return {Cause::NameMismatch, fmt::format("the certificate {} sent is not for that name{}", peer(f), holder),
          "use the host name the certificate was issued for"};
}

std::string CauseText(const Diagnosis& d) {
  // The empty text lets a caller append the result to an error without testing the cause first.
  if (d.cause == Cause::None) return "";
  return ": " + d.summary + "; " + d.fix;
}

}  // namespace ks::http
