/*
 * Talks to the integration API through one REST client whose requests are signed with the
 * operator's key. New picks the base URL once, so later changes to the environment do not affect
 * an existing client. Both calls decode the reply into a local record, and a failure returns the
 * client's error instead of that record.
 */
#include "api/api.h"

#include <chrono>
#include <cstdlib>

#include "config/config.h"
#include "metadata/metadata.h"

namespace ks::api {

using namespace std::chrono_literals;

// Adds the key as the one "Authorization" value.
class APIConfig::KeySigner final : public auth::RequestAuthorizer {
 public:
  explicit KeySigner(std::string key) : key_(std::move(key)) {}
  // Appends without looking for an existing value, so signing the same headers twice leaves two
  // Authorization entries.
  void Add(std::vector<http::Header>& headers) const { headers.push_back({"Authorization", key_}); }
  errors::Result<http::Request> SignRequest(http::Request req) const override {
    Add(req.headers);
    return req;
  }

 private:
  std::string key_;
};

// signer_ must stay declared before cfg_, because members are initialised in declaration order and
// cfg_ takes the raw pointer from it. The signer is on the heap, so that pointer stays valid when
// an APIConfig is copied.
APIConfig::APIConfig(std::string apiKey, std::string baseURL)
    : signer_(std::make_shared<const KeySigner>(std::move(apiKey))),
      cfg_(client::NewAPIConfig(std::move(baseURL), std::nullopt, std::nullopt, signer_.get(), 2, 500ms,
                                client::After)) {}

std::string BaseURL() {
  std::string base(config::ApiUrl);
  if (base.empty()) {
    const char* env = std::getenv(std::string(kAPIURLVar).c_str());
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    base = env != nullptr ? env : "";
  }
  return base;
}

APIConfig New(std::string apiKey) { return APIConfig(std::move(apiKey), BaseURL()); }

errors::Status APIConfig::AddAuthorizationHeader(std::vector<http::Header>& headers) const {
  signer_->Add(headers);
  return {};
}

errors::Result<http::Request> APIConfig::SignRequest(http::Request req) const { return signer_->SignRequest(std::move(req)); }

errors::Result<customer::HybridConfiguration> APIConfig::GetConfiguration() const {
  customer::HybridConfiguration hc;
  if (auto s = cfg_.Get(cfg_.GetAPIURL() + std::string(kConfigurationPath), client::Into(hc)); !s) return std::unexpected(s.error());
  return hc;
}

errors::Result<std::string> APIConfig::RegisterMachine(const machine::MachineAddRequest& req) const {
  registerMachineResponse reply;
  if (auto s = cfg_.Post(cfg_.GetAPIURL() + std::string(kRegisterMachinePath), machine::ToJSON(req), client::Into(reply)); !s)
    return std::unexpected(s.error());
  return reply.Msg;
}

errors::Status FromJSON(const jsonutil::Json& j, registerMachineResponse& out) {
  return metadata::ReadJSONRecord(j, "registerMachineResponse", out,
                              +[](jsonutil::Reader& r, registerMachineResponse& reply) { r.Text("message", reply.Msg); });
}

}  // namespace ks::api
