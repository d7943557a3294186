#pragma once
// The signing step of the REST client.
#include "errors/errors.h"
#include "http/http.h"

namespace ks::auth {

// Signs every request of a REST client. SignRequest takes the prepared request (method, URL,
// headers, body) and gives the request to send (the same one with headers added, or another
// one) or an error. It is called once per logical request, before the first attempt, so every
// retry carries the same signature.
class RequestAuthorizer {
 public:
  virtual ~RequestAuthorizer() = default;
  virtual errors::Result<http::Request> SignRequest(http::Request req) const = 0;
};

}  // namespace ks::auth
