/*
 * Serves fixed instance-metadata answers for one cloud provider from its own HTTP server on
 * 127.0.0.1. ParseMetadataProvider turns the flag's name into a provider. Start checks the
 * address, registers only that provider's routes, binds and then listens on a background thread.
 * Stop ends the server and joins that thread, and the destructor calls Stop. Each route first
 * checks the header its provider needs and answers 400, 403 or 401 without it.
 */
#include "metadata.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"
#include "devcloud.h"
#include "listen.h"
#include "log/logger.h"

namespace orvix::devcloud {
namespace {

// The PUT token route hands out this exact text, and every AWS GET must send it back unchanged or
// it gets 401.
constexpr char kEc2Token[] = "AQAEAdevcloud-ec2-session-token==";

// Returns void, so a handler can end early with `return Reply(...)` after setting an error answer.
void Reply(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_content(body, type);
}

}  // namespace

base::Result<MetadataProvider> ParseMetadataProvider(std::string_view name) {
  if (name == "none") return MetadataProvider::kNone;
  if (name == "aws") return MetadataProvider::kAWS;
  if (name == "azure") return MetadataProvider::kAzure;
  if (name == "gcp") return MetadataProvider::kGCP;
  // Names are matched exactly and case-sensitively, so "AWS" or "" both land here.
  return base::Errorf("unknown metadata provider %q", std::string(name));
}

MetadataServer::MetadataServer(MetadataProvider provider) : provider_(provider) {}

MetadataServer::~MetadataServer() { Stop(); }

base::Status MetadataServer::Start(std::string_view address) {
  // An address this rejects ends Start before any server exists, so port_ and thread_ stay
  // untouched.
  ORVIX_ASSIGN_OR_RETURN(int port, ParseLoopbackAddress(address));
  http_ = std::make_unique<httplib::Server>();
  SetUpRoutes();
  // Port 0 lets the library choose a free port and return it, negative on failure; a fixed port is
  // stored only if the bind succeeds, so a failed bind leaves port_ unset for the check below.
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else if (http_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    return base::Errorf("listen on %s: metadata server did not start", std::string(address));
  }
  // The listening thread is kept so Stop can join it after stopping the server.
  thread_ = ListenInBackground(*http_);
  return base::OkStatus();
}

void MetadataServer::Stop() {
  // Called before any Start, there is neither a server nor a joinable thread, so the destructor
  // can always call it.
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void MetadataServer::SetUpRoutes() {
  switch (provider_) {
    case MetadataProvider::kNone:
      break;
    case MetadataProvider::kAzure:
      http_->Get("/metadata/instance", [](const httplib::Request& req, httplib::Response& res) {
        // The header must be exactly "true", and it is checked before api-version; api-version
        // only has to be present, with any value.
        if (req.get_header_value("Metadata") != "true") {
          return Reply(res, 400,
                       R"({"error":"Bad request. Required metadata header not specified"})",
                       "application/json");
        }
        if (!req.has_param("api-version")) {
          return Reply(res, 400, R"({"error":"Bad request. api-version was not specified"})",
                       "application/json");
        }
        nlohmann::json doc = {
            {"compute",
             {{"vmId", kAzureVmId}, {"location", kAzureLocation}, {"name", "devcloud-vm"}}},
            {"network", nlohmann::json::object()}};
        Reply(res, 200, doc.dump(), "application/json");
      });
      break;
    case MetadataProvider::kGCP:
      http_->Get(
          "/computeMetadata/v1/instance/", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Metadata-Flavor") != "Google") {
              return Reply(res, 403, "Missing Metadata-Flavor:Google header.\n", "text/html");
            }
            res.set_header("Metadata-Flavor", "Google");
            nlohmann::json doc = {{"id", 4242424242}, {"name", kGcpName}, {"zone", kGcpZone}};
            Reply(res, 200, doc.dump(), "application/json");
          });
      break;
    case MetadataProvider::kAWS:
      http_->Put("/latest/api/token", [](const httplib::Request& req, httplib::Response& res) {
        // Only the header's presence is checked; its value is echoed back in the answer's header
        // of the same name.
        if (!req.has_header("X-aws-ec2-metadata-token-ttl-seconds")) {
          return Reply(res, 400, "", "text/plain");
        }
        res.set_header("X-aws-ec2-metadata-token-ttl-seconds",
                       req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
        Reply(res, 200, kEc2Token, "text/plain");
      });
      // The regex captures everything after meta-data/, including slashes, so
      // "placement/availability-zone" arrives as one item in matches[1].
      http_->Get("/latest/meta-data/(.+)", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-aws-ec2-metadata-token") != kEc2Token) {
          return Reply(res, 401, "", "text/plain");
        }
        const std::string item = req.matches[1];
        const char* value = item == "instance-id"                   ? kEc2InstanceId
                            : item == "hostname"                    ? kEc2Hostname
                            : item == "instance-type"               ? kEc2InstanceType
                            : item == "placement/availability-zone" ? kEc2AvailabilityZone
                                                                    : nullptr;
        // Items other than the four listed get an empty 404.
        if (value == nullptr) return Reply(res, 404, "", "text/plain");
        Reply(res, 200, value, "text/plain");
      });
      break;
  }
  // Logs every request at debug level with its method, path and the status that was sent.
  http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log::Logger()
        ->WithField("method", req.method)
        .WithField("path", req.path)
        .WithField("status", res.status)
        .Debug("Metadata request");
  });
}

}  // namespace orvix::devcloud
