#pragma once
// What a failed exchange means to the operator: its cause and the fix, from what libcurl saw.
// One reading for every caller: the installer's error text carries it after libcurl's own words
// (TransportError::Text), and the pre-flight's checks report it (ks::preflight). Pure: it reads
// nothing of the environment and logs nothing; the facts come from the exchange.
#include <ctime>
#include <string>
#include <vector>

namespace ks::http {

enum class Cause {
  None,                  // nothing worth naming beyond libcurl's words
  ProxyAuthentication,   // the proxy answered CONNECT with 407
  ProxyRefused,          // the proxy answered CONNECT with another status (403: its policy)
  ProxyUnreachable,      // nothing accepts connections at the proxy's address
  ProxyNotResolved,      // the proxy's host name does not resolve
  NotResolved,           // the server's host name does not resolve
  UntrustedIssuer,       // the server's chain ends at a CA the trust store does not hold
  NotYetValid,           // the certificate's validity starts after this machine's clock
  Expired,               // the certificate's validity ended before this machine's clock
  NameMismatch,          // the certificate is not for the host name asked for
};

struct Diagnosis {
  Cause cause = Cause::None;
  std::string summary;  // what was found, one line ("the proxy ... asked for authentication ...")
  std::string fix;      // what to do about it
};

// One certificate of the chain a server sent, as libcurl's certificate information gives it.
struct CertificateFacts {
  std::string subject;
  std::string issuer;
  std::string notBefore;  // "Start date" as libcurl writes it, e.g. "Jan  1 00:00:00 2027 GMT"
  std::string notAfter;   // "Expire date"
};

// What is known of one failed exchange.
struct ExchangeFacts {
  int curlCode = 0;          // libcurl's result
  long connectCode = 0;      // the proxy's reply to CONNECT (CURLINFO_HTTP_CONNECTCODE), 0: none
  long verifyResult = 0;     // the TLS library's verification result (OpenSSL's X509_V_ERR_*)
  std::string host;          // the server's host and port
  std::string port;
  std::string proxy;         // the proxy URL used ("" for none), as configured (masked here)
  std::string proxyHost;     // the proxy's host name
  bool peerIsProxy = false;  // the TLS failure is an HTTPS proxy's own, before any tunnel
  std::vector<CertificateFacts> chain;  // as the server sent it, its own certificate first
  std::time_t now = 0;       // this machine's clock when the exchange failed
};

Diagnosis Diagnose(const ExchangeFacts& facts);

// " SUMMARY; FIX" as it follows libcurl's words in an error text (": " in front), or "" for
// Cause::None.
std::string CauseText(const Diagnosis& d);

}  // namespace ks::http
