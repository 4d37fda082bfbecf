#include "config/dynamic.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "base/strings.h"
#include "base/uuid.h"
#include "config/yaml.h"
#include "config/zolturl.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "log/logger.h"

namespace orvix::config {
namespace {

// Checks a URL the way a strict URL parser would before accepting it as a proxy.
base::Status ValidateURL(const std::string& text) {
  // The text may hold a password: errors show it masked.
  auto fail = [&](std::string_view why) {
    return base::Errorf("parse %q: %s", MaskProxyURL(text), why);
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = text;
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  bool has_scheme = false;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return fail("missing protocol scheme");
    if (std::isalpha(static_cast<unsigned char>(scheme[0]))) {
      for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
          return fail("first path segment in URL cannot contain colon");
        }
      }
      has_scheme = true;
      rest.remove_prefix(colon + 1);
    } else {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (has_scheme && rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') return fail("invalid port after host");
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return fail(base::Sprintf("invalid port %q after host", port));
        }
      }
    }
  }
  return {};
}

}  // namespace

std::string MaskProxyURL(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority(url.data() + start,
                             (end == std::string::npos ? url.size() : end) - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "xxxxx" + url.substr(start + at);
}

base::Status DecodeConfiguration(const YAML::Node& node, Configuration& out) {
  YamlFields f(node);
  f.Read("access-token", out.AccessToken);
  f.Read("metadata", out.Metadata);
  f.Read("client-id-override", out.ClientIDOverride);
  f.Read("zolt-url", out.ZOLTURL);
  f.Read("override-hostname", out.OverrideHostname);
  f.Read("proxy", out.Proxy);
  f.Read("managed-locally", out.ManagedLocally);
  return f.status();
}

YAML::Node EncodeConfiguration(const Configuration& c) {
  YAML::Node n(YAML::NodeType::Map);
  if (!c.AccessToken.empty()) n["access-token"] = c.AccessToken;
  if (!c.Metadata.empty()) n["metadata"] = c.Metadata;
  if (c.ClientIDOverride) n["client-id-override"] = *c.ClientIDOverride;
  if (!c.ZOLTURL.empty()) n["zolt-url"] = c.ZOLTURL;
  if (c.OverrideHostname) n["override-hostname"] = *c.OverrideHostname;
  if (c.Proxy) n["proxy"] = *c.Proxy;
  if (c.ManagedLocally) n["managed-locally"] = *c.ManagedLocally;
  return n;
}

ConfigurationStore::ConfigurationStore(std::string path, std::shared_ptr<keyring::Storage> storage,
                                       base::EnvLookup env)
    : path_(std::move(path)), storage_(std::move(storage)), env_(std::move(env)) {}

base::Result<std::unique_ptr<ConfigurationStore>> ConfigurationStore::NewConfigurationStore(
    std::string path, std::shared_ptr<keyring::Storage> storage, base::EnvLookup env) {
  std::unique_ptr<ConfigurationStore> store(
      new ConfigurationStore(std::move(path), std::move(storage), std::move(env)));
  ORVIX_RETURN_IF_ERROR(store->loadConfig());
  return store;
}

base::Status ConfigurationStore::loadConfig() {
  auto logger = log::Logger();
  logger->WithField("path", path_).Debug("Loading dynamic configuration");
  Configuration c;
  auto read = ReadYamlFile(path_, [&](const YAML::Node& n) { return DecodeConfiguration(n, c); });
  if (!read) {
    if (!base::IsNotExist(read.error())) return read;
    logger->WithField("path", path_).Debug("Dynamic configuration file does not exist yet");
  }

  if (auto v = env_("ORVIX_CLIENT_ID_OVERRIDE")) {
    logger->WithField("client-id-override", *v)
        .Info("Overridden client ID with ORVIX_CLIENT_ID_OVERRIDE env variable");
    c.ClientIDOverride = *v;
  }
  if (c.ClientIDOverride) {
    logger->WithField("client-id-override", *c.ClientIDOverride)
        .Info("Using client ID override as configured");
  }

  if (auto v = env_("ORVIX_OVERRIDE_HOSTNAME")) {
    logger->WithField("override-hostname", *v)
        .Info("Overridden hostname override with ORVIX_OVERRIDE_HOSTNAME env variable");
    c.OverrideHostname = *v;
  } else if (c.OverrideHostname) {
    logger->WithField("override-hostname", *c.OverrideHostname)
        .Info("Using hostname override as configured");
  }

  if (auto v = env_("ZOLT_URL")) {
    if (!v->empty()) {
      logger->WithField("zolt-url", *v).Info("Overridden Zolt URL with ZOLT_URL env variable");
      c.ZOLTURL = *v;
    } else {
      logger->Info("Not overriding Zolt URL with ZOLT_URL env variable as it is empty");
    }
  } else if (!c.ZOLTURL.empty()) {
    logger->WithField("zolt-url", c.ZOLTURL).Info("Using Zolt URL as configured");
  } else {
    c.ZOLTURL = DefaultZoltURL();
    logger->WithField("zolt-url", c.ZOLTURL).Info("Fallback to default Zolt URL");
  }

  if (auto v = env_("ORVIX_METADATA")) {
    logger->WithField("metadata", *v).Info("Overridden metadata with ORVIX_METADATA env variable");
    c.Metadata = *v;
  } else if (!c.Metadata.empty()) {
    logger->WithField("metadata", c.Metadata).Info("Using metadata as configured");
  }

  std::string token = c.AccessToken;
  {
    std::lock_guard lock(mu_);
    configuration_ = std::move(c);
  }
  return setAccessToken(token);
}

base::Status ConfigurationStore::saveConfig() {
  log::Logger()->WithField("path", path_).Debug("Saving dynamic configuration");
  Configuration c;
  {
    std::lock_guard lock(mu_);
    c = configuration_;
  }
  return WriteYamlFile(path_, EncodeConfiguration(c));
}

base::Status ConfigurationStore::setAccessToken(const std::string& token) {
  ORVIX_ASSIGN_OR_RETURN(bool stored, storage_->Contains(kAccessTokenKey));
  if (stored) {
    ORVIX_ASSIGN_OR_RETURN(std::string current, storage_->Get(kAccessTokenKey));
    if (current == token || (!current.empty() && token.empty())) return {};
  }
  ORVIX_RETURN_IF_ERROR(storage_->Set(kAccessTokenKey, token));
  {
    std::lock_guard lock(mu_);
    configuration_.AccessToken.clear();
  }
  return saveConfig();
}

base::Result<std::string> ConfigurationStore::AccessToken() {
  auto logger = log::Logger();
  if (auto v = env_("ORVIX_ACCESS_TOKEN")) {
    if (!v->empty()) {
      if (!logOnce_.exchange(true)) {
        logger->WithField("access-token", log::AccessTokenForLogs(*v))
            .Info("Overridden access token with ORVIX_ACCESS_TOKEN env variable");
      }
      return *v;
    }
    logger->Info("Not overriding access token with ORVIX_ACCESS_TOKEN env variable as it is empty");
  }
  ORVIX_ASSIGN_OR_RETURN(std::string token, storage_->Get(kAccessTokenKey));
  if (token.empty()) return base::Error("missing access token");
  if (!logOnce_.exchange(true)) {
    logger->WithField("access-token", log::AccessTokenForLogs(token))
        .Info("Using access token read from secure storage");
  }
  return token;
}

std::string ConfigurationStore::Metadata() const {
  std::lock_guard lock(mu_);
  return configuration_.Metadata;
}

bool ConfigurationStore::ManagedLocally() const {
  std::lock_guard lock(mu_);
  return configuration_.ManagedLocally.value_or(false);
}

std::optional<std::string> ConfigurationStore::ClientIDOverride() const {
  std::lock_guard lock(mu_);
  return configuration_.ClientIDOverride;
}

std::optional<std::string> ConfigurationStore::OverrideHostname() const {
  std::lock_guard lock(mu_);
  return configuration_.OverrideHostname;
}

std::optional<std::string> ConfigurationStore::Proxy() const {
  std::lock_guard lock(mu_);
  return configuration_.Proxy;
}

std::string ConfigurationStore::ZOLTURL() const {
  std::lock_guard lock(mu_);
  return configuration_.ZOLTURL;
}

std::string ConfigurationStore::String() {
  Configuration c;
  {
    std::lock_guard lock(mu_);
    c = configuration_;
  }
  // The stored token is what the agent will use; a read failure shows as no token.
  std::string token;
  if (auto t = storage_->Get(kAccessTokenKey)) token = *t;
  return base::Sprintf("map[access-token:%s client-id-override:%s metadata:%s path:%s zolt-url:%s]",
                       log::AccessTokenForLogs(token), c.ClientIDOverride.value_or(""), c.Metadata,
                       path_, c.ZOLTURL);
}

namespace {

// Sets an optional field to a present value and reports whether it changed.
template <typename T>
bool Assign(std::optional<T>& field, const T& value) {
  bool changed = !field || *field != value;
  field = value;
  return changed;
}

}  // namespace

base::Status ConfigurationStore::setMetadata(const std::string& metadata) {
  {
    std::lock_guard lock(mu_);
    if (configuration_.Metadata == metadata) return {};
    configuration_.Metadata = metadata;
  }
  return saveConfig();
}

base::Status ConfigurationStore::setClientIDOverride(const std::string& id) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = Assign(configuration_.ClientIDOverride, id);
  }
  return changed ? saveConfig() : base::Status();
}

base::Status ConfigurationStore::setOverrideHostname(const std::string& hostname) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = Assign(configuration_.OverrideHostname, hostname);
  }
  return changed ? saveConfig() : base::Status();
}

base::Status ConfigurationStore::setManagedLocally(bool on) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = Assign(configuration_.ManagedLocally, on);
  }
  return changed ? saveConfig() : base::Status();
}

base::Status ConfigurationStore::setProxy(const std::string& proxy) {
  {
    std::lock_guard lock(mu_);
    if (configuration_.Proxy == proxy) return {};
  }
  if (auto s = ValidateURL(proxy); !s) {
    return s.error().Wrap(base::Sprintf("failed to parse %s proxy URL", MaskProxyURL(proxy)));
  }
  {
    std::lock_guard lock(mu_);
    configuration_.Proxy = proxy;
  }
  return saveConfig();
}

base::Status ConfigurationStore::setZOLTURL(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    if (configuration_.ZOLTURL == url) return {};
    configuration_.ZOLTURL = url;
  }
  return saveConfig();
}

base::Status ConfigurationStore::MigrateZOLTURL() {
  std::string url = ZOLTURL();
  if (url == DefaultZoltURL()) return {};
  ORVIX_ASSIGN_OR_RETURN(std::string migrated, ApplyDNSChanges(url));
  return setZOLTURL(migrated);
}

base::Result<std::unique_ptr<ConfigurationStore>> OpenConfigurationStore(const std::string& path,
                                                                         base::EnvLookup env) {
  auto storage =
      keyring::New(kKeyringPrefix, core::DynamicConfigDir(path), keyring::StoragePassword());
  if (!storage) {
    log::Logger()->WithError(storage.error()).Error("Failed to create keyring storage");
    return storage.error();
  }
  return ConfigurationStore::NewConfigurationStore(
      path, std::shared_ptr<keyring::Storage>(std::move(storage).value()), std::move(env));
}

base::Status SetAccessToken(const std::string& path, const std::string& token) {
  if (token.empty()) return base::Error("access token is missing");
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setAccessToken(token);
}

base::Status SetMetadata(const std::string& path, const std::string& metadata) {
  if (metadata.empty()) return base::Error("metadata is missing");
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setMetadata(metadata);
}

base::Status SetClientIDOverride(const std::string& path, const std::string& id) {
  if (!base::ParseUUID(id)) return base::Error("could not decode clientID into a valid UUID");
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setClientIDOverride(id);
}

base::Status SetOverrideHostname(const std::string& path, const std::string& hostname) {
  if (hostname.empty()) return base::Error("override hostname is missing");
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setOverrideHostname(hostname);
}

base::Status SetManagedLocally(const std::string& path, bool on) {
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setManagedLocally(on);
}

base::Status SetZOLTURL(const std::string& path, const std::string& url) {
  if (url.empty()) return base::Error("Zolt URL is missing");
  // Translate before saving, so that a URL the agent could not use never reaches the file.
  std::string migrated = url;
  if (url != DefaultZoltURL()) {
    ORVIX_ASSIGN_OR_RETURN(migrated, ApplyDNSChanges(url));
  }
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setZOLTURL(migrated);
}

base::Status SetProxy(const std::string& path, const std::string& proxy) {
  if (proxy.empty()) return base::Error("proxy value is missing");
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setProxy(proxy);
}

base::Status RemoveClientIDOverride(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return base::Error::FromErrno(errno, "stat " + path);
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->setClientIDOverride("");
}

base::Result<std::string> GetClientIDOverride(const std::string& path) {
  ORVIX_ASSIGN_OR_RETURN(auto store, OpenConfigurationStore(path));
  return store->ClientIDOverride().value_or("");
}

}  // namespace orvix::config
