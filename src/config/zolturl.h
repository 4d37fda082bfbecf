// The cloud URL: a host whose name is <region>.<env>.<cloud domain>, possibly with further
// labels in front and a port or path behind. The service endpoints are derived from it.
#ifndef ORVIX_CONFIG_ZOLTURL_H_
#define ORVIX_CONFIG_ZOLTURL_H_

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/status.h"

namespace orvix::config {

// The parts of a cloud URL that matched the pattern.
struct ZoltURLMatch {
  std::string base_url;  // region.env.domain
  std::string region;
  std::string env;
};

// Matches against the cloud domain compiled in; fails with
// "provided URL (%q) does not match the Zolt URL pattern".
base::Result<ZoltURLMatch> MatchZoltURL(std::string_view url);
// The same against a given domain (tests, and builds for other clouds).
base::Result<ZoltURLMatch> MatchZoltURL(std::string_view url, std::string_view domain);

// "<service>.<base_url>", with ":<port>" when port > 0.
base::Result<std::string> zoltServiceURL(std::string_view url, std::string_view service, int port);
// "otel-collector" for a legacy data-cell region, else "otel.collector".
std::string OTELServiceName(std::string_view url);
base::Result<std::string> ToOTEL(std::string_view url);
base::Result<std::string> ToOTELWithDefaultPort(std::string_view url);
// Replaces a legacy data-cell region ("dc-03") by its current name ("eu-01"); "unknown data
// cell: %q" for one not in the table.
base::Result<std::string> ApplyDNSChanges(std::string_view url);
// production for env "cloud", staging for "st-ssp", development otherwise (also no match).
base::Environment EnvFromHost(std::string_view host);

// The default cloud URL (the production cloud's na-01 region).
std::string DefaultZoltURL();

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_ZOLTURL_H_
