// The cloud the machine runs in, asked of the instance metadata services of Azure, EC2 and
// Google Cloud, which all answer at the same link-local address.
#ifndef ORVIX_HOST_CLOUD_H_
#define ORVIX_HOST_CLOUD_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"
#include "host/facts.h"
#include "http/client.h"

namespace orvix::host {

inline constexpr char kDefaultMetadataAddress[] = "169.254.169.254";

struct CloudProbeOptions {
  // host or host:port of the metadata services.
  std::string address = kDefaultMetadataAddress;
  // Each probe gives up after this long.
  base::Duration timeout = std::chrono::seconds(3);
  // Makes each probe's own client; unset: libcurl, never through a proxy.
  std::function<std::unique_ptr<http::Client>()> new_client;
};

// "ORVIX_CLIENT_CLOUD_PROVIDER_AWS" and the like, as the registration contract names them.
std::string_view CloudProviderName(CloudProviderKind kind);

// Runs the three probes at once; the first to succeed ends the others. Empty, with the provider
// unspecified, when none succeeds.
CloudProvider GetCloudProvider(const base::Context& ctx, const CloudProbeOptions& options);

// The single probes, each with the options' time-out.
base::Result<CloudProvider> ProbeAzure(const base::Context& ctx, http::Client& client,
                                       const CloudProbeOptions& options);
base::Result<CloudProvider> ProbeEC2(const base::Context& ctx, http::Client& client,
                                     const CloudProbeOptions& options);
base::Result<CloudProvider> ProbeGCP(const base::Context& ctx, http::Client& client,
                                     const CloudProbeOptions& options);

// The EC2 instance metadata client: asks for a session token once and sends it with every
// request; a service that answers the token request with an error status is asked without one.
// No retries.
class EC2MetadataClient {
 public:
  EC2MetadataClient(http::Client& client, std::string address, base::Duration timeout);

  // The text of an item below /latest/meta-data/ ("instance-id",
  // "placement/availability-zone").
  base::Result<std::string> GetMetadata(const base::Context& ctx, std::string_view item);

 private:
  // The token, "" when the service works without one.
  base::Result<std::string> Token(const base::Context& ctx);

  http::Client& client_;
  std::string base_url_;
  base::Duration timeout_;
  std::mutex mu_;
  std::optional<std::string> token_;  // known once asked successfully
};

}  // namespace orvix::host

#endif  // ORVIX_HOST_CLOUD_H_
