#pragma once
// The installer's client of the service's integration API.
//
//   api::APIConfig api = api::New(apiKey);
//   auto hc = api.GetConfiguration();              // GET  <base>/machine_config
//   auto msg = api.RegisterMachine(request);       // POST <base>/register_machine
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "client/client.h"
#include "customer/customer.h"
#include "errors/errors.h"
#include "http/http.h"
#include "machine/machine.h"

namespace ks::api {

// The environment variable naming the service's base URL when the build names none.
inline constexpr std::string_view kAPIURLVar = "KS_INTEGRATOR_API_URL";
// The two calls of the run, below the base URL.
inline constexpr std::string_view kConfigurationPath = "/machine_config";
inline constexpr std::string_view kRegisterMachinePath = "/register_machine";

// Holds the operator's API key and signs every request of its own REST client with it. The key
// lives in a signer that copies share (it never changes), so the REST client of every copy
// refers to a signer that lives as long as the copy.
class APIConfig final : public auth::RequestAuthorizer {
 public:
  APIConfig(std::string apiKey, std::string baseURL);

  // Adds one "Authorization" value: the key exactly as stored (no scheme word, no encoding),
  // after any values already there. Always succeeds.
  errors::Status AddAuthorizationHeader(std::vector<http::Header>& headers) const;
  // AddAuthorizationHeader on the request's headers; gives the request itself.
  errors::Result<http::Request> SignRequest(http::Request req) const override;

  // GET GetAPIURL()+"/machine_config" into a HybridConfiguration; Get's error unchanged.
  errors::Result<customer::HybridConfiguration> GetConfiguration() const;
  // POST GetAPIURL()+"/register_machine"; the reply's "message" ("" when it has none).
  errors::Result<std::string> RegisterMachine(const machine::MachineAddRequest& req) const;

  // The REST client (for tests: to inject a wait function or a shorter time limit).
  client::APIConfig& Client() { return cfg_; }
  const client::APIConfig& Client() const { return cfg_; }

 private:
  class KeySigner;
  std::shared_ptr<const KeySigner> signer_;
  client::APIConfig cfg_;
};

// The base URL: the build-time ApiUrl, else KS_INTEGRATOR_API_URL (unset: "").
std::string BaseURL();

// The client of BaseURL(), chosen here, once. The REST client: no stage, no version, this object
// as signer, 2 retries after 0.5 and 1 s.
APIConfig New(std::string apiKey);

// The registration reply: {"message": ...}.
struct registerMachineResponse {
  std::string Msg;  // "message"
};
errors::Status FromJSON(const jsonutil::Json& j, registerMachineResponse& out);

}  // namespace ks::api
