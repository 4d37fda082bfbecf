/*
 * Finds which cloud the machine runs in by asking the Azure, EC2 and Google Cloud metadata
 * services at one address. GetCloudProvider runs the three probes on their own threads, each with
 * its own HTTP client, under a shared cancellable context; the first probe to succeed is kept
 * whole and cancels the others. ProbeEC2 fetches four items in parallel through one
 * EC2MetadataClient, which fetches a session token once under its mutex and adds it to each item
 * request; the first failing item cancels the rest. Every request caps the response body at
 * kMaxMetadataBody.
 */
#include "host/cloud.h"

#include <array>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "log/logger.h"
#include "sched/task.h"

namespace orvix::host {
namespace {

using nlohmann::json;

// Metadata documents are small; anything larger is not one.
constexpr uint64_t kMaxMetadataBody = 1 << 20;
// Header names of the EC2 session token protocol: the first asks for a token lifetime, the second
// carries the token on item requests.
constexpr char kTokenTTLHeader[] = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr char kTokenHeader[] = "X-aws-ec2-metadata-token";

// Plain HTTP with no path; each probe appends its own path and query.
std::string BaseURL(const CloudProbeOptions& options) { return "http://" + options.address; }

// The text member `key` of an object, "" when absent or not text.
std::string TextMember(const json& object, const char* key) {
  // A null value, which ProbeAzure passes when "compute" is missing, also yields "".
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Result<json> ParseObject(const std::string& body, std::string_view what) {
  // With exceptions off, nlohmann::json returns a discarded value for text that is not JSON, so
  // malformed bodies and valid non-object JSON both fail the is_object check.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return base::Errorf("%s is not a JSON object", std::string(what));
  return doc;
}

void LogChosen(const CloudProvider& p) {
  const char* message = "Google Cloud Metadata Information";
  // The Google Cloud message is the fallback for any provider other than AWS and Azure.
  if (p.Provider == CloudProviderKind::kAWS) message = "EC2 Metadata Information";
  if (p.Provider == CloudProviderKind::kAzure) message = "Azure Metadata Information";
  log::Logger()
      ->WithField("cloudInstanceId", p.InstanceID)
      .WithField("cloudInstanceZone", p.Zone)
      .WithField("cloudInstanceHostname", p.Hostname)
      .WithField("cloudProviderId", std::string(CloudProviderName(p.Provider)))
      .Debug(message);
}

}  // namespace

std::string_view CloudProviderName(CloudProviderKind kind) {
  switch (kind) {
    case CloudProviderKind::kAWS:
      return "ORVIX_CLIENT_CLOUD_PROVIDER_AWS";
    case CloudProviderKind::kAzure:
      return "ORVIX_CLIENT_CLOUD_PROVIDER_AZURE";
    case CloudProviderKind::kGCP:
      return "ORVIX_CLIENT_CLOUD_PROVIDER_GCP";
    // Also reached for kUnspecified and for any value outside the enumerators.
    default:
      return "ORVIX_CLIENT_CLOUD_PROVIDER_UNSPECIFIED";
  }
}

base::Result<CloudProvider> ProbeAzure(const base::Context& ctx, http::Client& client,
                                       const CloudProbeOptions& options) {
  http::Request req{.url = BaseURL(options) + "/metadata/instance?api-version=2019-06-01",
                    .headers = {{"Metadata", "true"}},
                    .timeout = options.timeout,
                    .max_body_size = kMaxMetadataBody};
  ORVIX_ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, req));
  if (!res.Ok()) {
    return base::Errorf("orvix: Azure Metadata HTTP response status code was %d", res.status);
  }
  ORVIX_ASSIGN_OR_RETURN(json doc, ParseObject(res.body, "Azure metadata"));
  // A document without "compute" still succeeds, with empty id and zone; Hostname is never set for
  // Azure.
  const json compute = doc.contains("compute") ? doc["compute"] : json();
  return CloudProvider{.InstanceID = TextMember(compute, "vmId"),
                       .Zone = TextMember(compute, "location"),
                       .Provider = CloudProviderKind::kAzure};
}

base::Result<CloudProvider> ProbeGCP(const base::Context& ctx, http::Client& client,
                                     const CloudProbeOptions& options) {
  http::Request req{
      .url = BaseURL(options) + "/computeMetadata/v1/instance/?recursive=true&alt=json",
      .headers = {{"Metadata-Flavor", "Google"}},
      .timeout = options.timeout,
      .max_body_size = kMaxMetadataBody};
  ORVIX_ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, req));
  if (!res.Ok()) {
    return base::Errorf("google Cloud Metadata HTTP response status code: %d", res.status);
  }
  ORVIX_ASSIGN_OR_RETURN(json doc, ParseObject(res.body, "Google Cloud metadata"));
  // Name and zone are read from the top level of the recursive instance document.
  return CloudProvider{.InstanceID = TextMember(doc, "name"),
                       .Zone = TextMember(doc, "zone"),
                       .Provider = CloudProviderKind::kGCP};
}

EC2MetadataClient::EC2MetadataClient(http::Client& client, std::string address,
                                     base::Duration timeout)
    : client_(client), base_url_("http://" + std::move(address)), timeout_(timeout) {}

base::Result<std::string> EC2MetadataClient::Token(const base::Context& ctx) {
  // Held while asking, so that items asked at the same time share one token.
  std::lock_guard lock(mu_);
  // token_ is set only once a token request got an answer; a transport error from Do returns
  // before that, so the next caller asks again.
  if (token_) return *token_;
  http::Request req{.method = "PUT",
                    .url = base_url_ + "/latest/api/token",
                    .headers = {{kTokenTTLHeader, "21600"}},
                    .timeout = timeout_,
                    .max_body_size = kMaxMetadataBody};
  ORVIX_ASSIGN_OR_RETURN(http::Response res, client_.Do(ctx, req));
  // Any answer but a token (403, 404, 405 ...) means the service works without one.
  token_ = res.Ok() ? res.body : "";
  return *token_;
}

base::Result<std::string> EC2MetadataClient::GetMetadata(const base::Context& ctx,
                                                         std::string_view item) {
  ORVIX_ASSIGN_OR_RETURN(std::string token, Token(ctx));
  http::Request req{.url = base_url_ + "/latest/meta-data/" + std::string(item),
                    .timeout = timeout_,
                    .max_body_size = kMaxMetadataBody};
  // An empty token, cached when the token request was refused, sends the item request without the
  // token header.
  if (!token.empty()) req.headers.push_back({kTokenHeader, token});
  ORVIX_ASSIGN_OR_RETURN(http::Response res, client_.Do(ctx, req));
  if (!res.Ok()) {
    return base::Errorf("GET %s: EC2 metadata service answered with status code %d",
                        std::string(item), res.status);
  }
  return res.body;
}

base::Result<CloudProvider> ProbeEC2(const base::Context& ctx, http::Client& client,
                                     const CloudProbeOptions& options) {
  // One deadline of options.timeout bounds all four item requests together, and cancel ends them
  // early.
  auto [dctx, cancel] = base::WithTimeout(ctx, options.timeout);
  EC2MetadataClient metadata(client, options.address, options.timeout);
  struct Item {
    const char* path;
    const char* name;
    // Replaced by each task's own result.
    base::Result<std::string> result = base::Error("not fetched");
  };
  // path is the request path below meta-data, name is what error messages show; they differ only
  // for the availability zone.
  std::array<Item, 4> items = {{{"instance-id", "instance-id"},
                                {"hostname", "hostname"},
                                {"instance-type", "instance-type"},
                                {"placement/availability-zone", "availability-zone"}}};
  std::mutex mu;
  // Keeps the earliest failure, since items failing after it may only reflect the cancel it
  // triggered.
  std::optional<base::Error> first_error;
  {
    std::vector<std::jthread> tasks;
    // Each task writes only its own item by reference, while first_error is guarded by mu; the
    // jthreads join when the vector leaves scope, before items are read.
    for (auto& item : items) {
      tasks.push_back(sched::Run(
          [&, ctx = dctx, cancel = cancel] {
            auto got = metadata.GetMetadata(ctx, item.path);
            if (!got) {
              std::lock_guard lock(mu);
              if (!first_error) {
                first_error = base::Errorf("orvix: unable to get EC2 %s. Error: %w",
                                           std::string(item.name), got.error());
              }
              cancel();
            }
            item.result = std::move(got);
          },
          {sched::WithFuncName(std::string("ec2-metadata-") + item.name)}));
    }
  }  // every item has finished here
  if (first_error) return *first_error;
  for (const auto& item : items) {
    if (!item.result) {
      return base::Errorf("orvix: unable to get EC2 %s. Error: %w", std::string(item.name),
                          item.result.error());
    }
  }
  // Instance id, hostname and zone come from items 0, 1 and 3; instance-type has to succeed but
  // fills no field.
  return CloudProvider{.InstanceID = *items[0].result,
                       .Hostname = *items[1].result,
                       .Zone = *items[3].result,
                       .Provider = CloudProviderKind::kAWS};
}

CloudProvider GetCloudProvider(const base::Context& ctx, const CloudProbeOptions& options) {
  // cancel is shared by all three probes; calling it ends the requests of those still running.
  auto [shared, cancel] = base::WithCancel(ctx);
  using Probe = base::Result<CloudProvider> (*)(const base::Context&, http::Client&,
                                                const CloudProbeOptions&);
  struct Spec {
    Probe probe;
    const char* failure;
    const char* task;
  };
  const Spec specs[] = {
      {ProbeAzure, "Could not get Azure Metadata", "cloud-probe-azure"},
      {ProbeEC2, "Could not get EC2 Metadata", "cloud-probe-ec2"},
      {ProbeGCP, "Could not get Google Cloud Metadata", "cloud-probe-gcp"},
  };
  std::mutex mu;
  std::optional<CloudProvider> chosen;  // the first result, whole
  {
    std::vector<std::jthread> tasks;
    for (const Spec& spec : specs) {
      tasks.push_back(sched::Run(
          [&, spec, ctx = shared, cancel = cancel] {
            // Each probe builds its own client, from new_client when set, else libcurl with an
            // empty proxy.
            std::unique_ptr<http::Client> client =
                options.new_client ? options.new_client() : http::NewCurlClient({.proxy = ""});
            auto result = spec.probe(ctx, *client, options);
            if (!result) {
              // A failed probe only logs at debug with its reason; it does not cancel the others.
              log::Logger()->WithField("reason", result.error()).Debug(spec.failure);
              return;
            }
            {
              std::lock_guard lock(mu);
              // Only the first success is stored, as a whole, so fields of two answering clouds
              // never mix.
              if (!chosen) chosen = std::move(result).value();
            }
            cancel();
          },
          {sched::WithFuncName(spec.task)}));
    }
  }  // all three have finished here
  // No probe succeeded: a default CloudProvider, and nothing is logged as chosen.
  if (!chosen) return {};
  LogChosen(*chosen);
  return *chosen;
}

}  // namespace orvix::host
