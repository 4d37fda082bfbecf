// Runs orvix-devcloud as the cloud metadata service of each provider and asks it through the
// agent's own cloud probes. Everything stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/system_facts.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using testing::DevCloudProcess;

constexpr char kToken[] = "devcloud-metadata-access-token";

host::CloudProvider AskDevCloud(int port) {
  host::SystemFacts facts({.metadata_address = "127.0.0.1:" + std::to_string(port),
                           .metadata_timeout = std::chrono::seconds(2)});
  return facts.GetCloudProvider(base::Context::Background());
}

TEST(DevCloudMetadataTest, EachProviderIsRecognisedByTheCloudProbes) {
  struct Case {
    std::string provider;
    host::CloudProvider want;
  };
  const Case cases[] = {
      {"aws",
       {.InstanceID = "i-0devcloud0ec2",
        .Hostname = "ip-127-0-0-1.devcloud.internal",
        .Zone = "devcloud-ec2-zone-1a",
        .Provider = host::CloudProviderKind::kAWS}},
      {"azure",
       {.InstanceID = "devcloud-azure-vm",
        .Zone = "devcloud-azure-location",
        .Provider = host::CloudProviderKind::kAzure}},
      {"gcp",
       {.InstanceID = "devcloud-gcp-instance",
        .Zone = "projects/0/zones/devcloud-gcp-zone",
        .Provider = host::CloudProviderKind::kGCP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    DevCloudProcess cloud;
    cloud.Start(
        {"-access-token", kToken, "-metadata", "127.0.0.1:0", "-metadata-provider", c.provider});
    ASSERT_NE(cloud.metadata_port(), 0);
    host::CloudProvider got = AskDevCloud(cloud.metadata_port());
    EXPECT_EQ(got.Provider, c.want.Provider);
    EXPECT_EQ(got.InstanceID, c.want.InstanceID);
    EXPECT_EQ(got.Hostname, c.want.Hostname);
    EXPECT_EQ(got.Zone, c.want.Zone);
  }
}

TEST(DevCloudMetadataTest, NoMetadataByDefault) {
  DevCloudProcess cloud;
  cloud.Start({"-access-token", kToken});
  EXPECT_EQ(cloud.metadata_port(), 0);
}

TEST(DevCloudMetadataTest, RejectedOptions) {
  testing::Scratch dir;
  auto bad_provider = testing::RunProgram(
      ORVIX_DEVCLOUD_BIN, {"-access-token", kToken, "-metadata-provider", "oracle"}, dir.dir());
  EXPECT_EQ(bad_provider.code, 2);
  EXPECT_NE(bad_provider.err.find("unknown metadata provider \"oracle\""), std::string::npos)
      << bad_provider.err;

  auto not_loopback = testing::RunProgram(
      ORVIX_DEVCLOUD_BIN,
      {"-access-token", kToken, "-metadata", "0.0.0.0:0", "-metadata-provider", "gcp"}, dir.dir());
  EXPECT_EQ(not_loopback.code, 1);
  EXPECT_NE(not_loopback.err.find("only 127.0.0.1 is served"), std::string::npos)
      << not_loopback.err;
}

}  // namespace
}  // namespace orvix
