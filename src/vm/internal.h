#pragma once
// Pieces of the vm namespace shared between its source files and its tests.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "http/http.h"
#include "vm/vm.h"

namespace ks::vm {

// The link-local instance metadata address documented by AWS (IMDS) and Azure (IMDS).
inline constexpr std::string_view metadataAddress = "169.254.169.254";
// The GCP metadata server's documented internal host name.
inline constexpr std::string_view gcpMetadataHost = "metadata.google.internal";

// Time limits of every metadata request.
//
// A metadata service is served by the hypervisor or a link-local agent and answers within
// milliseconds, so a connection that has not been made after one second will not be made: that
// is the limit the providers' own SDKs use before they give up on the metadata service. The same
// limit bounds resolving the GCP host name (libcurl counts resolving as part of connecting, and a
// private exchange does not wait for a resolver that is still busy). On a machine outside every
// cloud whose network silently drops packets to the metadata address, discovery makes four such attempts (IMDSv1 document,
// IMDSv2 token, Azure, first GCP property), about 4 s in all; where nothing listens, each attempt
// is refused at once.
//
// The whole exchange (connect, send, reply) gets a few seconds, so that a real metadata service
// on a heavily loaded instance still answers, while an endpoint that accepts and then never
// answers cannot hold the enrolment for long (about 3 s per request tried).
inline constexpr std::chrono::milliseconds metadataConnectTimeout{1000};
inline constexpr std::chrono::milliseconds metadataTimeout{3000};

// The largest metadata reply body that is read. The documents are a few kilobytes (an Azure
// instance document with many disks and tags stays far below 64 KiB); a longer reply fails with
// "failed to read response body" naming this limit, and costs no more memory than the limit.
inline constexpr std::size_t metadataReplyLimit = 256 * 1024;

// Where the metadata requests go and how long they may take. The program always uses
// documentedEndpoints(); tests point the requests at a local server through vm/testing.h.
struct endpoints {
  std::string metadataURL;  // scheme and authority, no trailing "/"
  std::string gcpURL;
  std::chrono::milliseconds connectTimeout;
  std::chrono::milliseconds timeout;
};
endpoints documentedEndpoints();
const endpoints& currentEndpoints();

// The transport options of a metadata request: a private exchange that shares nothing with
// other requests and never goes through a proxy, whatever the environment says.
http::Options metadataOptions();

// A request for `url`, refused when the transport's URL parser refuses `url`.
errors::Result<http::Request> newRequest(std::string method, std::string url);

// Sends one request and gives the body of a 200 reply: "failed to send request to the server"
// when no reply arrived, the status message for any other status (even when its body was cut
// short), "failed to read response body" for a 200 whose body could not be read whole.
errors::Result<std::string> sendRequest(const http::Request& request);

// ---- AWS ----

struct awsReply {
  std::string hostname;
  std::string document;
};

struct awsMetadata {
  std::string AccountID;   // "accountId"
  std::string InstanceID;  // "instanceId"
  std::string Region;      // "region"
};

// The identity document read into its record (the rules of jsonutil/reader.h); a body that
// is not JSON, or holds a member of the wrong type, is an error.
errors::Result<awsMetadata> decodeAWS(std::string_view body);

errors::Result<awsReply> sendIMDSv1Request();
errors::Result<awsReply> sendIMDSv2Request();
errors::Result<awsReply> sendAWSRequest();
errors::Result<InstanceInformation> getAWSInstanceMetadata();

// ---- Azure ----

struct azureImageReference {
  std::string Offer;  // "offer"
};
struct azureStorageProfile {
  azureImageReference ImageReference;  // "imageReference"
};
struct azureCompute {
  std::string Location;              // "location"
  std::string Name;                  // "name"
  std::string OsType;                // "osType"
  std::string ResourceGroupName;     // "resourceGroupName"
  std::string ResourceID;            // "resourceId"
  std::string SubscriptionID;        // "subscriptionId"
  std::string VmID;                  // "vmId"
  azureStorageProfile StorageProfile;  // "storageProfile"
};
struct azureMetadata {
  azureCompute Compute;  // "compute"
};

// The instance reply read into its record, as decodeAWS.
errors::Result<azureMetadata> decodeAzure(std::string_view body);

errors::Result<InstanceInformation> getAzureInstanceMetadata();

// ---- GCP ----

class gcpPropertyGetter {
 public:
  virtual ~gcpPropertyGetter() = default;
  // The value of one metadata property, for example "instance/zone".
  virtual errors::Result<std::string> getGCPVMProperty(const std::string& property) const = 0;
};

// Reads properties from the GCP metadata server.
class httpGCPPropertyGetter final : public gcpPropertyGetter {
 public:
  errors::Result<std::string> getGCPVMProperty(const std::string& property) const override;
};

// The getter of the GCP lookup; every lookup installs a fresh httpGCPPropertyGetter here.
extern std::shared_ptr<const gcpPropertyGetter> propertyGetter;

// The text after the last "/" of `value` (all of it when it holds none).
std::string trimPrefix(std::string_view value);

errors::Result<InstanceInformation> getGCPMetadata();

// ---- selection ----

errors::Result<InstanceInformation> discoverInstanceInformation();
bool areAllParametersEmpty(const std::vector<std::string>& data);

}  // namespace ks::vm
