// AWS: the instance identity document and host name, through IMDSv1, else IMDSv2.
#include "jsonutil/reader.h"
#include "vm/internal.h"

namespace ks::vm {

namespace {

constexpr std::string_view documentPath = "/latest/dynamic/instance-identity/document";
constexpr std::string_view hostnamePath = "/latest/meta-data/hostname";
constexpr std::string_view tokenPath = "/latest/api/token";

std::string awsURL(std::string_view path) { return currentEndpoints().metadataURL + std::string(path); }

void read(jsonutil::Reader& r, awsMetadata& out) {
  r.Text("accountId", out.AccountID);
  r.Text("instanceId", out.InstanceID);
  r.Text("region", out.Region);
}

}  // namespace

errors::Result<awsMetadata> decodeAWS(std::string_view body) {
  awsMetadata md;
  if (auto r = jsonutil::DecodeRecord(body, "awsMetadata", md, &read); !r) {
    return std::unexpected(errors::Plain(r.error()));
  }
  return md;
}

// Sends both requests without a token. They succeed or fail together: when the host name can't be
// fetched, the document already received is dropped and sendAWSRequest goes on to IMDSv2.
errors::Result<awsReply> sendIMDSv1Request() {
  auto docReq = newRequest("GET", awsURL(documentPath));
  if (!docReq) return std::unexpected(errors::WithContext(docReq.error(), "failed to prepare IMDSv1 request"));
  auto document = sendRequest(*docReq);
  if (!document) {
    return std::unexpected(errors::WithContext(document.error(), "failed to send request to AWS IMDSv1 endpoint"));
  }

  auto hostReq = newRequest("GET", awsURL(hostnamePath));
  if (!hostReq) {
    return std::unexpected(errors::WithContext(hostReq.error(), "failed to prepare IMDSv1 hostname request"));
  }
  auto hostname = sendRequest(*hostReq);
  if (!hostname) {
    return std::unexpected(
        errors::WithContext(hostname.error(), "failed to send request to AWS IMDSv1 hostname endpoint"));
  }
  return awsReply{.hostname = std::move(*hostname), .document = std::move(*document)};
}

// The token has to come first, because both GETs below present it in a header; without it there is
// nothing more to ask and the function ends.
errors::Result<awsReply> sendIMDSv2Request() {
  auto tokenReq = newRequest("PUT", awsURL(tokenPath));
  if (!tokenReq) {
    return std::unexpected(errors::WithContext(tokenReq.error(), "failed to prepare IMDSv2 token request"));
  }
  tokenReq->body = "";
  // IMDSv2 issues a token only when the request states its lifetime. 3600 seconds is one hour, far
  // longer than the two requests that use it can take.
  tokenReq->headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", "3600"});
  auto token = sendRequest(*tokenReq);
  if (!token) return std::unexpected(errors::WithContext(token.error(), "failed to obtain IMDSv2 token"));

  auto docReq = newRequest("GET", awsURL(documentPath));
  if (!docReq) return std::unexpected(errors::WithContext(docReq.error(), "failed to prepare IMDSv2 request"));
  docReq->headers.push_back({"X-aws-ec2-metadata-token", *token});
  auto document = sendRequest(*docReq);
  if (!document) {
    return std::unexpected(errors::WithContext(document.error(), "failed to send request to AWS IMDSv2 endpoint"));
  }

  auto hostReq = newRequest("GET", awsURL(hostnamePath));
  if (!hostReq) {
    return std::unexpected(errors::WithContext(hostReq.error(), "failed to prepare IMDSv2 hostname request"));
  }
  hostReq->headers.push_back({"X-aws-ec2-metadata-token", *token});
  auto hostname = sendRequest(*hostReq);
  if (!hostname) {
    return std::unexpected(
        errors::WithContext(hostname.error(), "failed to send request to AWS IMDSv2 hostname endpoint"));
  }
  return awsReply{.hostname = std::move(*hostname), .document = std::move(*document)};
}

// Any IMDSv1 failure leads to IMDSv2, including a non-200 status such as the 401 of an instance
// that demands tokens. When both fail, the caller gets both errors, since either may hold the real
// cause.
errors::Result<awsReply> sendAWSRequest() {
  auto v1 = sendIMDSv1Request();
  if (v1) return v1;
  auto v2 = sendIMDSv2Request();
  if (v2) return v2;
  return std::unexpected(errors::ListToError({v1.error(), v2.error()}));
}

errors::Result<InstanceInformation> getAWSInstanceMetadata() {
  auto reply = sendAWSRequest();
  if (!reply) return std::unexpected(errors::WithContext(reply.error(), "failed to send AWS request"));

  // Decoding comes after the choice between the two versions, so a 200 reply that doesn't decode
  // ends the AWS lookup here without another try through IMDSv2.
  auto md = decodeAWS(reply->document);
  if (!md) return std::unexpected(errors::WithContext(md.error(), "failed to unmarshall metadata"));

  InstanceInformation info;
  info.InstanceID = md->InstanceID;
  info.Name = reply->hostname;
  info.Provider = "AWS";
  // All four keys are set even when a value is empty, unlike the GCP lookup, which leaves out
  // empty properties.
  info.Metadata = std::map<std::string, std::string>{
      {"aws:instance_id", md->InstanceID},
      {"aws:region", md->Region},
      {"aws:account_id", md->AccountID},
      {"aws:name", reply->hostname},
  };
  return info;
}

}  // namespace ks::vm
