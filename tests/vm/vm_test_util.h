/*
 * Builds route tables that map a request line, method plus target, to a canned reply read from a
 * fixture, and points the metadata endpoints at a local fake server. The tables can be joined with
 * merged() and, for AWS, wrapped by imdsV2Only(), which puts a token check in front of them. A
 * test has to hand At() the server that holds those routes, since both endpoint URLs come from it.
 */
#pragma once
// Shared pieces of the vm tests: endpoint redirection and the providers' canned replies.
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "errors/errors.h"
#include "fake_server.h"
#include "support/env.h"
#include "support/fakebin.h"
#include "vm/internal.h"
#include "vm/testing.h"

namespace ks::vm::test {

using testsupport::FakeBin;
using testsupport::ScopedEnv;

inline const std::string docPath = "/latest/dynamic/instance-identity/document";
inline const std::string hostPath = "/latest/meta-data/hostname";
inline const std::string tokenPath = "/latest/api/token";
inline const std::string azureTarget = "/metadata/instance?api-version=2021-02-01&format=json";
inline const std::string gcpPrefix = "/computeMetadata/v1/";

// Sends every metadata request (AWS, Azure and GCP) to `server`.
inline endpoints At(const FakeServer& server) {
  endpoints e = documentedEndpoints();
  e.metadataURL = server.url();
  e.gcpURL = server.url();
  return e;
}

inline std::map<std::string, Reply> awsV1Routes() {
  return {{"GET " + docPath, {.body = Fixture("aws-identity-document.json")}},
          {"GET " + hostPath, {.body = Fixture("aws-hostname")}}};
}

inline std::map<std::string, Reply> azureRoutes() {
  return {{"GET " + azureTarget, {.body = Fixture("azure-instance-2021-02-01.json")}}};
}

inline std::map<std::string, Reply> gcpRoutes() {
  return {{"GET " + gcpPrefix + "project/project-id", {.body = Fixture("gcp-project-project-id")}},
          {"GET " + gcpPrefix + "instance/id", {.body = Fixture("gcp-instance-id")}},
          {"GET " + gcpPrefix + "instance/name", {.body = Fixture("gcp-instance-name")}},
          {"GET " + gcpPrefix + "instance/image", {.body = Fixture("gcp-instance-image")}},
          {"GET " + gcpPrefix + "instance/zone", {.body = Fixture("gcp-instance-zone")}}};
}

// On a duplicate request line the earliest part wins, because insert() leaves existing keys alone;
// put overriding routes first.
inline std::map<std::string, Reply> merged(std::initializer_list<std::map<std::string, Reply>> parts) {
  std::map<std::string, Reply> out;
  for (const auto& p : parts) out.insert(p.begin(), p.end());
  return out;
}

// An instance that requires IMDSv2: without a valid token every request is refused with the
// real 401 page. Each token request gets a new token (the fixture's shape, a new ending).
inline FakeServer::Handler imdsV2Only(std::map<std::string, Reply> withToken) {
  // Held by shared_ptr so that copies of the handler share one token history.
  auto issued = std::make_shared<std::vector<std::string>>();
  return [issued, withToken = std::move(withToken)](const Seen& s) -> Reply {
    if (s.line() == "PUT " + tokenPath) {
      std::string base = Fixture("aws-imdsv2-token");
      // The first token is the fixture unchanged; the second is read while size() is still 1, so
      // its last three characters become 001.
      issued->push_back(issued->empty() ? base : base.substr(0, base.size() - 3) + fmt::format("{:03}", issued->size()));
      return {.body = issued->back()};
    }
    auto token = s.header("X-aws-ec2-metadata-token");
    // Only the newest token passes, so issuing another one makes a cached earlier token draw a
    // 401.
    if (!token || issued->empty() || *token != issued->back()) {
      return {.status = 401, .body = Fixture("aws-imdsv1-401.html")};
    }
    // Unknown paths get 404 only once the token is accepted.
    auto it = withToken.find(s.line());
    return it != withToken.end() ? it->second : Reply{.status = 404, .body = "Not Found"};
  };
}

// Gives empty Fields when err yields no RVError, so callers need no null check.
inline errors::Fields mergedFields(const errors::Err& err) {
  auto rv = errors::As<errors::RVError>(err);
  return rv ? rv->GetMergedFields() : errors::Fields{};
}

}  // namespace ks::vm::test
