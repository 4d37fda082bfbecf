// The cloud probes against metadata services served on 127.0.0.1; nothing here may reach
// another address.
#include "host/cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "host/system_facts.h"
#include "host/test_support.h"
#include "http/test_server.h"
#include "log/capture.h"

namespace orvix::host {
namespace {

using http::testing::LoopbackServer;
using http::testing::SilentPort;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The token the fake hands out in kToken mode and then requires on every item request.
constexpr char kToken[] = "AQAEAFk0-test-session-token==";

// kNone serves no EC2 routes; kToken serves the token protocol; kNoToken answers the token request
// with token_status and serves items without checking a token.
enum class EC2Mode { kNone, kToken, kNoToken };

struct Served {
  bool azure = false;
  bool gcp = false;
  EC2Mode ec2 = EC2Mode::kNone;
  int token_status = 0;  // kNoToken: the token request's answer
};

// The metadata services of the clouds named in `Served`, on one loopback port.
class FakeMetadata {
 public:
  // `more` adds routes of the test's own.
  explicit FakeMetadata(Served served, std::function<void(httplib::Server&)> more = {}) {
    // The test's own routes are registered before the cloud routes, so with cpp-httplib's
    // first-match routing a same-path route of the test wins.
    if (more) more(*server_.operator->());
    if (served.azure) {
      server_->Get("/metadata/instance", [](const httplib::Request& req, httplib::Response& res) {
        // Answers 400 unless the request carries exactly the header and api-version ProbeAzure
        // sends.
        if (req.get_header_value("Metadata") != "true" ||
            req.get_param_value("api-version") != "2019-06-01") {
          res.status = 400;
          return;
        }
        // "name" and "network" are extra members the probe must ignore; kAzure expects only vmId
        // and location.
        res.set_content(
            R"({"compute":{"vmId":"azure-vm-5f1c","location":"westeurope","name":"vm1"},)"
            R"("network":{}})",
            "application/json");
      });
    }
    if (served.gcp) {
      server_->Get("/computeMetadata/v1/instance/", [](const httplib::Request& req,
                                                       httplib::Response& res) {
        // 403 unless the flavor header and recursive=true are sent as ProbeGCP sends them.
        if (req.get_header_value("Metadata-Flavor") != "Google" ||
            req.get_param_value("recursive") != "true") {
          res.status = 403;
          return;
        }
        // The numeric "id" is ignored, and the zone is kept as its full text.
        res.set_content(R"({"id":4242,"name":"gcp-vm-1","zone":"projects/1/zones/europe-west1-b"})",
                        "application/json");
      });
    }
    // Without EC2 routes the token request gets the server's 404, so the probe goes on without a
    // token and fails on its items with 404.
    if (served.ec2 == EC2Mode::kNone) {
      server_.Start();
      return;
    }
    // Copied so the handlers capture plain values rather than `served`.
    const bool token = served.ec2 == EC2Mode::kToken;
    const int token_status = served.token_status;
    server_->Put("/latest/api/token",
                 [this, token, token_status](const httplib::Request& req, httplib::Response& res) {
                   // Counted before any check, so refused and malformed token requests count too.
                   ++token_requests;
                   if (!token) {
                     res.status = token_status;
                     return;
                   }
                   // The TTL text must match what EC2MetadataClient::Token sends.
                   if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "21600") {
                     res.status = 400;
                     return;
                   }
                   res.set_content(kToken, "text/plain");
                 });
    // The capture group takes everything after meta-data/, slashes included, so
    // placement/availability-zone arrives as one item.
    server_->Get("/latest/meta-data/(.+)", [this, token](const httplib::Request& req,
                                                         httplib::Response& res) {
      const bool sent = req.has_header("X-aws-ec2-metadata-token");
      // Each item request counts once, as with or without a token header, whatever the mode.
      ++(sent ? with_token : without_token);
      // Only in kToken mode is a missing or wrong token refused with 401.
      if (token && req.get_header_value("X-aws-ec2-metadata-token") != kToken) {
        res.status = 401;
        return;
      }
      const std::string item = req.matches[1];
      if (item == "instance-id") return res.set_content("i-0b22a22eec53b9321", "text/plain");
      if (item == "hostname") {
        return res.set_content("ip-172-31-5-17.eu-west-1.compute.internal", "text/plain");
      }
      if (item == "instance-type") return res.set_content("t3.micro", "text/plain");
      if (item == "placement/availability-zone") return res.set_content("eu-west-1a", "text/plain");
      // Items the fake does not know answer 404.
      res.status = 404;
    });
    server_.Start();
  }

  std::string Address() const { return server_.Address(); }

  // Atomic because the handlers may run on server threads while the test reads the counts.
  std::atomic<int> token_requests{0};
  std::atomic<int> with_token{0};
  std::atomic<int> without_token{0};

 private:
  LoopbackServer server_;
};

// Asks through SystemFacts with the fake's address and the given time-out, on a background
// context.
CloudProvider Ask(const std::string& address, base::Duration timeout = 2s) {
  SystemFacts facts({.metadata_address = address, .metadata_timeout = timeout});
  return facts.GetCloudProvider(base::Context::Background());
}

// Hostname is expected only from EC2; the other clouds leave it empty.
const CloudProvider kAzure{
    .InstanceID = "azure-vm-5f1c", .Zone = "westeurope", .Provider = CloudProviderKind::kAzure};
const CloudProvider kGCP{.InstanceID = "gcp-vm-1",
                         .Zone = "projects/1/zones/europe-west1-b",
                         .Provider = CloudProviderKind::kGCP};
const CloudProvider kEC2{.InstanceID = "i-0b22a22eec53b9321",
                         .Hostname = "ip-172-31-5-17.eu-west-1.compute.internal",
                         .Zone = "eu-west-1a",
                         .Provider = CloudProviderKind::kAWS};

// Compares the four fields the probes fill one by one, so a failure names the field.
void ExpectSame(const CloudProvider& got, const CloudProvider& want) {
  EXPECT_EQ(got.Provider, want.Provider);
  EXPECT_EQ(got.InstanceID, want.InstanceID);
  EXPECT_EQ(got.Hostname, want.Hostname);
  EXPECT_EQ(got.Zone, want.Zone);
}

TEST(CloudProviderTest, TheCloudThatAnswers) {
  struct Case {
    std::string name;
    Served served;
    CloudProvider want;
  };
  const Case cases[] = {
      {"azure", {.azure = true}, kAzure},
      {"gcp", {.gcp = true}, kGCP},
      {"ec2 with session tokens", {.ec2 = EC2Mode::kToken}, kEC2},
      // A service without the token protocol refuses the token request in one of these ways.
      {"ec2 token 403", {.ec2 = EC2Mode::kNoToken, .token_status = 403}, kEC2},
      {"ec2 token 404", {.ec2 = EC2Mode::kNoToken, .token_status = 404}, kEC2},
      {"ec2 token 405", {.ec2 = EC2Mode::kNoToken, .token_status = 405}, kEC2},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so the request counters start at zero.
    FakeMetadata metadata(c.served);
    ExpectSame(Ask(metadata.Address()), c.want);
    if (c.served.ec2 == EC2Mode::kToken) {
      EXPECT_EQ(metadata.token_requests, 1);  // one token for all four items
      EXPECT_EQ(metadata.with_token, 4);
      EXPECT_EQ(metadata.without_token, 0);
    } else if (c.served.ec2 == EC2Mode::kNoToken) {
      EXPECT_EQ(metadata.with_token, 0);
      EXPECT_EQ(metadata.without_token, 4);
    }
  }
}

// The probes race, so five rounds give both clouds a chance to win; whichever does, every field
// must come from that one cloud.
TEST(CloudProviderTest, TwoCloudsAnsweringGiveOneWholeAnswer) {
  FakeMetadata metadata({.azure = true, .gcp = true});
  for (int i = 0; i < 5; ++i) {
    CloudProvider got = Ask(metadata.Address());
    ASSERT_TRUE(got.Provider == CloudProviderKind::kAzure ||
                got.Provider == CloudProviderKind::kGCP);
    ExpectSame(got, got.Provider == CloudProviderKind::kAzure ? kAzure : kGCP);
  }
}

TEST(CloudProviderTest, TheFirstAnswerEndsTheOtherProbes) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Adds a Google route that holds each request up to 5s until released, so only Azure answers in
  // time.
  FakeMetadata metadata({.azure = true}, [&](httplib::Server& server) {
    server.Get("/computeMetadata/v1/instance/", [&](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5s, [&] { return released; });
    });
  });

  auto start = std::chrono::steady_clock::now();
  ExpectSame(Ask(metadata.Address(), 5s), kAzure);
  // Azure's success must cancel the held Google probe: the whole ask ends well within its 5s
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  {
    // Releases the held handler so it returns at once.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

TEST(CloudProviderTest, SilentServiceIsGivenUpAfterTheTimeOut) {
  log::LogCapture logs;
  SilentPort silent;
  auto start = std::chrono::steady_clock::now();
  // With a 200ms time-out all three probes fail, the answer is the default provider, and the ask
  // ends within 2s.
  ExpectSame(Ask(silent.Address(), 200ms), {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (const char* message : {"Could not get Azure Metadata", "Could not get EC2 Metadata",
                              "Could not get Google Cloud Metadata"}) {
    // Each probe's failure must be logged at debug with its own message and a reason field.
    EXPECT_TRUE(logs.Contains(std::string("level=debug msg=\"") + message + "\" reason="))
        << message << "\n"
        << logs.Text();
  }
}

TEST(CloudProviderTest, TheChosenAnswerIsLogged) {
  log::LogCapture logs;
  FakeMetadata metadata({.gcp = true});
  Ask(metadata.Address());
  // The message depends on the chosen provider; the fields carry id, zone and the provider name.
  EXPECT_TRUE(logs.Contains("level=debug msg=\"Google Cloud Metadata Information\""));
  EXPECT_TRUE(logs.Contains("cloudInstanceId=gcp-vm-1"));
  EXPECT_TRUE(logs.Contains("cloudInstanceZone=projects/1/zones/europe-west1-b"));
  EXPECT_TRUE(logs.Contains("cloudProviderId=ORVIX_CLIENT_CLOUD_PROVIDER_GCP")) << logs.Text();
}

TEST(CloudProbeTest, FailuresOfSingleProbes) {
  LoopbackServer server;
  server->Get("/metadata/instance",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server->Get("/computeMetadata/v1/instance/",
              [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // No token route, so the token request gets 404 and items go without a token; only hostname
  // fails, which gives the exact EC2 error below.
  server->Get("/latest/meta-data/(.+)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "hostname") {
      res.status = 404;
    } else {
      res.set_content("x", "text/plain");
    }
  });
  server.Start();
  auto client = http::NewCurlClient({.proxy = ""});
  auto ctx = base::Context::Background();
  const CloudProbeOptions options{.address = server.Address(), .timeout = 2s};

  auto azure = ProbeAzure(ctx, *client, options);
  ASSERT_FALSE(azure.has_value());
  EXPECT_EQ(azure.error().Text(), "orvix: Azure Metadata HTTP response status code was 500");

  auto gcp = ProbeGCP(ctx, *client, options);
  ASSERT_FALSE(gcp.has_value());
  EXPECT_EQ(gcp.error().Text(), "google Cloud Metadata HTTP response status code: 503");

  auto ec2 = ProbeEC2(ctx, *client, options);
  ASSERT_FALSE(ec2.has_value());
  EXPECT_EQ(ec2.error().Text(),
            "orvix: unable to get EC2 hostname. Error: GET hostname: EC2 metadata service "
            "answered with status code 404");

  // On a closed port the token request already fails, so every item fails with it and whichever
  // task locks first names the item, hence the regex over all four names.
  auto unreachable = ProbeEC2(
      ctx, *client,
      {.address = "127.0.0.1:" + std::to_string(http::testing::ClosedPort()), .timeout = 2s});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().Text(),
              MatchesRegex("orvix: unable to get EC2 "
                           "(instance-id|hostname|instance-type|availability-zone)\\. Error: .*"));
}

// The HTML body fails the JSON object check; in the Google answer "name" is a number and "zone" is
// absent.
TEST(CloudProbeTest, AnswersThatAreNotMetadataDocuments) {
  LoopbackServer server;
  server->Get("/metadata/instance", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>hello</html>", "text/html");
  });
  server->Get("/computeMetadata/v1/instance/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name": 7})", "application/json");
  });
  server.Start();
  auto client = http::NewCurlClient({.proxy = ""});
  const CloudProbeOptions options{.address = server.Address(), .timeout = 2s};
  auto azure = ProbeAzure(base::Context::Background(), *client, options);
  ASSERT_FALSE(azure.has_value());
  EXPECT_EQ(azure.error().Text(), "Azure metadata is not a JSON object");
  // Fields of another type are left empty, as absent ones are.
  auto gcp = ProbeGCP(base::Context::Background(), *client, options);
  ASSERT_TRUE(gcp.has_value());
  ExpectSame(*gcp, {.Provider = CloudProviderKind::kGCP});
}

TEST(CloudProbeTest, ProviderNames) {
  EXPECT_EQ(CloudProviderName(CloudProviderKind::kAWS), "ORVIX_CLIENT_CLOUD_PROVIDER_AWS");
  EXPECT_EQ(CloudProviderName(CloudProviderKind::kAzure), "ORVIX_CLIENT_CLOUD_PROVIDER_AZURE");
  EXPECT_EQ(CloudProviderName(CloudProviderKind::kGCP), "ORVIX_CLIENT_CLOUD_PROVIDER_GCP");
  // kUnspecified reaches the default branch of CloudProviderName.
  EXPECT_EQ(CloudProviderName(CloudProviderKind::kUnspecified),
            "ORVIX_CLIENT_CLOUD_PROVIDER_UNSPECIFIED");
}

}  // namespace
}  // namespace orvix::host
