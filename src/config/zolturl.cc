/*
 * Recognises cloud host names of the form region.env.domain. From a match it derives service
 * endpoints, the telemetry collector name, the DNS rename of data-cell regions and the deployment
 * environment. Every derivation goes through MatchZoltURL, which compiles and caches one regular
 * expression per domain and returns the base_url, region and env captures. A URL that does not
 * match makes each Result-returning helper fail with the match error, while OTELServiceName and
 * EnvFromHost fall back to defaults.
 */
#include "config/zolturl.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "config/build_settings.h"

namespace orvix::config {
namespace {

const std::map<std::string, std::string, std::less<>>& DataCells() {
  // Allocated once and never freed; std::less<> lets lookups use the region string directly.
  static const auto* cells = new std::map<std::string, std::string, std::less<>>{
      {"dc-01", "na-01"}, {"dc-02", "na-02"}, {"dc-03", "eu-01"}, {"dc-04", "apj-01"}};
  return *cells;
}

bool IsDataCell(std::string_view region) {
  // Whole-string match, so "dc-09" counts as a data cell even though it has no table entry.
  static const RE2 re(R"(dc-\d+)");
  return RE2::FullMatch(re2::StringPiece(region.data(), region.size()), re);
}

std::unique_ptr<RE2> Pattern(std::string_view domain) {
  // The region stands at the start or right after a dot; after the domain comes the end or a
  // character that cannot continue a host label.
  std::string pattern = R"((?:^|.*\.)(?P<base_url>(?P<region>[a-zA-Z]+-\d+)\.(?P<env>[^.]+)\.)" +
                        RE2::QuoteMeta(re2::StringPiece(domain.data(), domain.size())) +
                        R"()(?:$|\W))";
  return std::make_unique<RE2>(pattern);
}

}  // namespace

base::Result<ZoltURLMatch> MatchZoltURL(std::string_view url, std::string_view domain) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;
  const RE2* re;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(domain);
    if (it == cache.end()) it = cache.emplace(std::string(domain), Pattern(domain)).first;
    // Entries are only ever added, so the pointer taken under the lock stays valid after the lock
    // is released.
    re = it->second.get();
  }
  ZoltURLMatch m;
  if (!RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), *re, &m.base_url, &m.region,
                         &m.env)) {
    return base::Errorf("provided URL (%q) does not match the Zolt URL pattern", url);
  }
  return m;
}

base::Result<ZoltURLMatch> MatchZoltURL(std::string_view url) {
  return MatchZoltURL(url, build::kCloudDomain);
}

base::Result<std::string> zoltServiceURL(std::string_view url, std::string_view service, int port) {
  ORVIX_ASSIGN_OR_RETURN(ZoltURLMatch m, MatchZoltURL(url));
  std::string out = std::string(service) + "." + m.base_url;
  // Prefix labels and any port of the input are dropped: "x.na-01.cloud.zolt.example:1" with port
  // 443 gives "orvix.na-01.cloud.zolt.example:443".
  if (port > 0) out += ":" + std::to_string(port);
  return out;
}

std::string OTELServiceName(std::string_view url) {
  auto m = MatchZoltURL(url);
  if (m && IsDataCell(m->region)) return "otel-collector";
  return "otel.collector";
}

base::Result<std::string> ToOTEL(std::string_view url) {
  return zoltServiceURL(url, OTELServiceName(url), 0);
}

base::Result<std::string> ToOTELWithDefaultPort(std::string_view url) {
  return zoltServiceURL(url, OTELServiceName(url), 443);
}

base::Result<std::string> ApplyDNSChanges(std::string_view url) {
  ORVIX_ASSIGN_OR_RETURN(ZoltURLMatch m, MatchZoltURL(url));
  std::string out(url);
  if (!IsDataCell(m.region)) return out;
  auto it = DataCells().find(m.region);
  if (it == DataCells().end()) return base::Errorf("unknown data cell: %q", m.region);
  // Every occurrence of the region text in the URL is replaced, matched literally: dc-03.cloud...
  // becomes eu-01.cloud....
  RE2::GlobalReplace(&out, RE2(RE2::QuoteMeta(m.region)), it->second);
  return out;
}

base::Environment EnvFromHost(std::string_view host) {
  auto m = MatchZoltURL(host);
  if (m && m->env == "cloud") return base::Environment::kProduction;
  if (m && m->env == "st-ssp") return base::Environment::kStaging;
  return base::Environment::kDevelopment;
}

std::string DefaultZoltURL() { return build::kDefaultZoltURL; }

}  // namespace orvix::config
