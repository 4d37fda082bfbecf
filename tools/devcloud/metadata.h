// The instance metadata service of one cloud provider, served on the loopback address so that
// tests can point the agent's cloud probes at it. The answers are fixed and recognisable.
//
//   Azure  GET /metadata/instance?api-version=...            only with "Metadata: true"
//   GCP    GET /computeMetadata/v1/instance/?recursive=true  only with "Metadata-Flavor: Google"
//   EC2    PUT /latest/api/token (with the TTL header), then GET /latest/meta-data/<item> with
//          the token
#ifndef ORVIX_TOOLS_DEVCLOUD_METADATA_H_
#define ORVIX_TOOLS_DEVCLOUD_METADATA_H_

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/status.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace orvix::devcloud {

enum class MetadataProvider { kNone, kAWS, kAzure, kGCP };

// "none", "aws", "azure" or "gcp"; fails with "unknown metadata provider %q".
base::Result<MetadataProvider> ParseMetadataProvider(std::string_view name);

// The values served.
inline constexpr char kAzureVmId[] = "devcloud-azure-vm";
inline constexpr char kAzureLocation[] = "devcloud-azure-location";
inline constexpr char kGcpName[] = "devcloud-gcp-instance";
inline constexpr char kGcpZone[] = "projects/0/zones/devcloud-gcp-zone";
inline constexpr char kEc2InstanceId[] = "i-0devcloud0ec2";
inline constexpr char kEc2Hostname[] = "ip-127-0-0-1.devcloud.internal";
inline constexpr char kEc2InstanceType[] = "t3.devcloud";
inline constexpr char kEc2AvailabilityZone[] = "devcloud-ec2-zone-1a";

class MetadataServer {
 public:
  explicit MetadataServer(MetadataProvider provider);
  ~MetadataServer();
  MetadataServer(const MetadataServer&) = delete;
  MetadataServer& operator=(const MetadataServer&) = delete;

  // Listens on `address` ("127.0.0.1:PORT", port 0 picks a free one) and serves on a thread of
  // its own.
  base::Status Start(std::string_view address);
  void Stop();

  int port() const { return port_; }

 private:
  void SetUpRoutes();

  MetadataProvider provider_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_METADATA_H_
