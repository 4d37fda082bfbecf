// What the agent tells the cloud about the machine it runs on. Registration builds each request
// from these probes; the system implementation reads the machine, tests give fixed answers.
#ifndef ORVIX_HOST_FACTS_H_
#define ORVIX_HOST_FACTS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace orvix::host {

// A probe's answer: a value, an error, or (where the probe found a value while one of its
// readers failed) both.
struct Probed {
  std::string value;
  std::optional<base::Error> error;
};

enum class CloudProviderKind { kUnspecified = 0, kAWS = 1, kAzure = 2, kGCP = 3 };

// The instance data of the cloud the machine runs in; all empty when none answered.
struct CloudProvider {
  std::string InstanceID;
  std::string Hostname;  // set only by the EC2 probe
  std::string Zone;
  CloudProviderKind Provider = CloudProviderKind::kUnspecified;
};

class Facts {
 public:
  virtual ~Facts() = default;
  // "NAME VERSION_ID" from /etc/os-release, else the first line of /etc/system-release, else
  // "linux".
  virtual std::string OSDescription() = 0;
  virtual std::vector<std::string> MACAddresses(const base::Context& ctx) = 0;
  virtual std::vector<std::string> IPAddresses(const base::Context& ctx) = 0;
  // The container identifier; an error when the agent is not in a container.
  virtual Probed ContainerInstanceID() = 0;
  // The first cloud metadata service that answers.
  virtual CloudProvider GetCloudProvider(const base::Context& ctx) = 0;
  // Every ORVIX_K8S_* environment variable, by full name.
  virtual std::map<std::string, std::string> K8sEnvVars() = 0;
  // The host name (or the container's identity standing in for it).
  virtual Probed Name() = 0;
};

}  // namespace orvix::host

#endif  // ORVIX_HOST_FACTS_H_
