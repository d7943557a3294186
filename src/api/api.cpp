#include "api/api.h"

#include <chrono>
#include <cstdlib>

#include "config/config.h"
#include "metadata/metadata.h"

namespace ks::api {

using namespace std::chrono_literals;

APIConfig::APIConfig(std::string apiKey, std::string baseURL)
    : key_(std::move(apiKey)),
      cfg_(client::NewAPIConfig(std::move(baseURL), std::nullopt, std::nullopt, this, 2, 500ms, client::After)) {}

APIConfig::APIConfig(const APIConfig& other) : key_(other.key_), cfg_(other.cfg_) { cfg_.SetAuthorizer(this); }

APIConfig::APIConfig(APIConfig&& other) noexcept : key_(std::move(other.key_)), cfg_(std::move(other.cfg_)) {
  cfg_.SetAuthorizer(this);
}

APIConfig& APIConfig::operator=(const APIConfig& other) {
  if (this != &other) {
    key_ = other.key_;
    cfg_ = other.cfg_;
    cfg_.SetAuthorizer(this);
  }
  return *this;
}

APIConfig& APIConfig::operator=(APIConfig&& other) noexcept {
  if (this != &other) {
    key_ = std::move(other.key_);
    cfg_ = std::move(other.cfg_);
    cfg_.SetAuthorizer(this);
  }
  return *this;
}

APIConfig New(std::string apiKey) {
  std::string base(config::ApiUrl);
  if (base.empty()) {
    const char* env = std::getenv("KS_INTEGRATOR_API_URL");
    base = env != nullptr ? env : "";
  }
  return APIConfig(std::move(apiKey), std::move(base));
}

errors::Status APIConfig::AddAuthorizationHeader(std::vector<http::Header>& headers) const {
  headers.push_back({"Authorization", key_});
  return {};
}

errors::Result<http::Request> APIConfig::SignRequest(http::Request req) const {
  auto s = AddAuthorizationHeader(req.headers);
  if (!s) return std::unexpected(s.error());
  return req;
}

errors::Result<customer::HybridConfiguration> APIConfig::GetConfiguration() const {
  customer::HybridConfiguration hc;
  if (auto s = cfg_.Get(cfg_.GetAPIURL() + "/machine_config", client::Into(hc)); !s) return std::unexpected(s.error());
  return hc;
}

errors::Result<std::string> APIConfig::RegisterMachine(const machine::MachineAddRequest& req) const {
  registerMachineResponse reply;
  if (auto s = cfg_.Post(cfg_.GetAPIURL() + "/register_machine", machine::ToJSON(req), client::Into(reply)); !s)
    return std::unexpected(s.error());
  return reply.Msg;
}

errors::Status FromJSON(const jsonutil::Json& j, registerMachineResponse& out) {
  return metadata::ReadJSONRecord(j, "registerMachineResponse", out,
                              +[](jsonutil::Reader& r, registerMachineResponse& reply) { r.Text("message", reply.Msg); });
}

}  // namespace ks::api
