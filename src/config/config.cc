/*
 * Builds the agent's Config. DecodeConfig and EncodeConfig map config.yaml keys to fields and
 * back, and the SHA-256 of the encoding lets LoadAllConfigs tell which of its stages changed
 * anything. LoadAllConfigs runs the stages in a fixed order: config.yaml over the defaults, work
 * directory, log directory, dynamic store with its keyring, service hosts derived from the store's
 * URL, then the local configuration. Later stages read what earlier ones set. ResolveTUFConfig
 * picks the update repository's URL and root metadata, and PathsFromConfig turns a finished Config
 * into the directory layout deployment uses.
 */
#include "config/config.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "config/build_settings.h"
#include "config/yaml.h"
#include "config/zolturl.h"
#include "core/filepath.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/pathsafety.h"
#include "core/util.h"
#include "keyring/keyring.h"
#include "log/logger.h"

namespace orvix::config {
namespace {

// A single formatting for both the encoded YAML and the warnings, so the checksum and the logs
// show durations alike.
std::string DurationText(nanoseconds d) { return base::FormatDuration(d); }

}  // namespace

void NormalizeDurations(Config& c) {
  // Built once from the member initialisers; only its duration fields are read, as fallbacks.
  static const Config kDefaults;
  auto logger = log::Logger();
  // Without a meaning for zero or less: the default stands in, so a file an older agent accepted
  // never stops this one (and a zero ticker never spins).
  struct Replaced {
    const char* field;
    nanoseconds& value;
    nanoseconds fallback;
  };
  const Replaced replaced[] = {
      {"plugins.notify-deployed-plugins-delay", c.Plugins.DeployedPluginsRetryDelay,
       kDefaults.Plugins.DeployedPluginsRetryDelay},
      {"orvix-service.get-config-interval", c.OrvixService.GetConfigInterval,
       kDefaults.OrvixService.GetConfigInterval},
      {"orvix-service.download-resource-timeout", c.OrvixService.DownloadResourceTimeout,
       kDefaults.OrvixService.DownloadResourceTimeout},
      {"orvix-service.spool-max-age", c.OrvixService.SpoolMaxAge,
       kDefaults.OrvixService.SpoolMaxAge},
  };
  for (const auto& r : replaced) {
    // Example: a get-config-interval of 0 or -5s gets a warning and becomes the default 15
    // minutes; any positive value, however small, is left alone.
    if (r.value > nanoseconds::zero()) continue;
    logger->WithField("field", r.field)
        .WithField("value", DurationText(r.value))
        .WithField("default", DurationText(r.fallback))
        .Warn("A duration setting must be positive, using its default");
    r.value = r.fallback;
  }
  // Zero or less switches these periodic jobs off; say so, since nothing else will.
  const std::pair<const char*, nanoseconds> off[] = {
      {"orvix-service.heartbeat-interval", c.OrvixService.HeartbeatInterval},
      {"autoupdate.update-interval", c.Autoupdate.UpdateInterval},
  };
  // These keep their zero or negative values and are only reported; the array holds copies since
  // nothing is written back.
  for (const auto& [field, value] : off) {
    if (value > nanoseconds::zero()) continue;
    logger->WithField("field", field)
        .WithField("value", DurationText(value))
        .Warn("A periodic job is switched off by a duration setting of zero or less");
  }
}

base::Status DecodeConfig(const YAML::Node& node, Config& c) {
  // Each Section runs its lambda on the matching nested map; key names differ from field names,
  // e.g. insecure fills Connection and notify-deployed-plugins-delay fills
  // DeployedPluginsRetryDelay.
  YamlFields f(node);
  f.Read("work-dir", c.WorkDir);
  f.Section("insecure", [&](YamlFields& s) {
    s.Read("host", c.Connection.Host);
    s.Read("port", c.Connection.Port);
    s.Read("disable-tls", c.Connection.DisableTLS);
  });
  f.Section("plugins", [&](YamlFields& s) {
    s.Read("disable-deployment", c.Plugins.DisablePluginDeployment);
    s.Read("svc-port", c.Plugins.SvcPort);
    s.Read("log-output", c.Plugins.LogOutput);
    s.Read("notify-deployed-plugins-delay", c.Plugins.DeployedPluginsRetryDelay);
    s.Read("cgroup-root", c.Plugins.CgroupRoot);
  });
  f.Section("orvix-service", [&](YamlFields& s) {
    s.Read("get-config-interval", c.OrvixService.GetConfigInterval);
    s.Read("heartbeat-interval", c.OrvixService.HeartbeatInterval);
    s.Read("max-send-attempt", c.OrvixService.MaxSendAttempt);
    s.Read("max-payload-size", c.OrvixService.MaxPayloadSize);
    s.Read("spool-max-age", c.OrvixService.SpoolMaxAge);
    s.Read("spool-max-size", c.OrvixService.SpoolMaxSize);
    s.Read("tuf-base-url", c.OrvixService.TUFBaseURL);
    s.Read("download-resource-timeout", c.OrvixService.DownloadResourceTimeout);
  });
  f.Section("autoupdate", [&](YamlFields& s) {
    s.Read("disable-global", c.Autoupdate.DisableGlobal);
    s.Read("disable-for-client", c.Autoupdate.DisableForClient);
    s.Read("disable-for-plugins", c.Autoupdate.DisableForPlugins);
    s.Read("update-interval", c.Autoupdate.UpdateInterval);
  });
  f.Section("otel", [&](YamlFields& s) {
    s.Section("endpoint", [&](YamlFields& e) {
      e.Read("host", c.OTEL.Endpoint.Host);
      e.Read("port", c.OTEL.Endpoint.Port);
      e.Read("disable-tls", c.OTEL.Endpoint.DisableTLS);
      e.Read("root-ca", c.OTEL.Endpoint.RootCA);
    });
    s.Read("max-send-attempt", c.OTEL.MaxSendAttempt);
    s.Section("pipeline", [&](YamlFields& p) {
      p.Read("port", c.OTEL.Pipeline.Port);
      p.Read("memory-budget-mib", c.OTEL.Pipeline.MemoryBudgetMiB);
      p.Read("export-compression", c.OTEL.Pipeline.ExportCompression);
    });
  });
  f.Section("rest", [&](YamlFields& s) {
    s.Read("enable", c.REST.Enable);
    s.Read("host", c.REST.Host);
    s.Read("port", c.REST.Port);
    s.Read("info", c.REST.Info);
    s.Read("pprof", c.REST.PProf);
    s.Read("runtime-stats", c.REST.RuntimeStats);
    s.Read("stats", c.REST.Stats);
  });
  f.Section("log", [&](YamlFields& s) { s.Read("dir", c.Log.Dir); });
  f.Section("cloud-metadata", [&](YamlFields& s) { s.Read("address", c.CloudMetadata.Address); });
  // The result is whatever f reports once every section has been visited.
  return f.status();
}

YAML::Node EncodeConfig(const Config& c) {
  // Keys mirror DecodeConfig one for one: a field added on one side only would be dropped from the
  // checksum or never read. ConfigPath, Dynamic and Local are left out, so they never change the
  // checksum.
  YAML::Node n(YAML::NodeType::Map);
  n["work-dir"] = c.WorkDir;
  n["insecure"]["host"] = c.Connection.Host;
  n["insecure"]["port"] = c.Connection.Port;
  n["insecure"]["disable-tls"] = c.Connection.DisableTLS;
  n["plugins"]["disable-deployment"] = c.Plugins.DisablePluginDeployment;
  n["plugins"]["svc-port"] = c.Plugins.SvcPort;
  n["plugins"]["log-output"] = c.Plugins.LogOutput;
  n["plugins"]["notify-deployed-plugins-delay"] = DurationText(c.Plugins.DeployedPluginsRetryDelay);
  n["plugins"]["cgroup-root"] = c.Plugins.CgroupRoot;
  // yaml-cpp nodes are handles, so writing through svc fills the orvix-service map inside n.
  auto svc = n["orvix-service"];
  svc["get-config-interval"] = DurationText(c.OrvixService.GetConfigInterval);
  svc["heartbeat-interval"] = DurationText(c.OrvixService.HeartbeatInterval);
  svc["max-send-attempt"] = c.OrvixService.MaxSendAttempt;
  svc["max-payload-size"] = c.OrvixService.MaxPayloadSize;
  svc["spool-max-age"] = DurationText(c.OrvixService.SpoolMaxAge);
  svc["spool-max-size"] = c.OrvixService.SpoolMaxSize;
  svc["tuf-base-url"] = c.OrvixService.TUFBaseURL;
  svc["download-resource-timeout"] = DurationText(c.OrvixService.DownloadResourceTimeout);
  auto au = n["autoupdate"];
  au["disable-global"] = c.Autoupdate.DisableGlobal;
  au["disable-for-client"] = c.Autoupdate.DisableForClient;
  au["disable-for-plugins"] = c.Autoupdate.DisableForPlugins;
  au["update-interval"] = DurationText(c.Autoupdate.UpdateInterval);
  auto otel = n["otel"];
  otel["endpoint"]["host"] = c.OTEL.Endpoint.Host;
  otel["endpoint"]["port"] = c.OTEL.Endpoint.Port;
  otel["endpoint"]["disable-tls"] = c.OTEL.Endpoint.DisableTLS;
  otel["endpoint"]["root-ca"] = c.OTEL.Endpoint.RootCA;
  otel["max-send-attempt"] = c.OTEL.MaxSendAttempt;
  otel["pipeline"]["port"] = c.OTEL.Pipeline.Port;
  otel["pipeline"]["memory-budget-mib"] = c.OTEL.Pipeline.MemoryBudgetMiB;
  otel["pipeline"]["export-compression"] = c.OTEL.Pipeline.ExportCompression;
  auto rest = n["rest"];
  rest["enable"] = c.REST.Enable;
  rest["host"] = c.REST.Host;
  rest["port"] = c.REST.Port;
  rest["info"] = c.REST.Info;
  rest["pprof"] = c.REST.PProf;
  rest["runtime-stats"] = c.REST.RuntimeStats;
  rest["stats"] = c.REST.Stats;
  n["log"]["dir"] = c.Log.Dir;
  n["cloud-metadata"]["address"] = c.CloudMetadata.Address;
  return n;
}

std::string ConfigText(const Config& c) {
  YAML::Emitter out;
  out << YAML::Flow << EncodeConfig(c);
  // The path is appended because EncodeConfig leaves it out; flow style keeps the whole record on
  // one log line.
  return std::string(out.c_str()) + " config-path: " + c.ConfigPath;
}

std::pair<std::string, bool> ChecksumDiff(const Config& config, const std::string& previous) {
  // Example: an empty previous gives changed true whatever the sum; otherwise changed is true only
  // when some encoded field's text differs.
  std::string sum = core::Sha256Hex(EmitYaml(EncodeConfig(config)));
  return {sum, previous.empty() || sum != previous};
}

// Reads whatever Connection.Host holds, so after LoadAllConfigs it reflects the host derived from
// the dynamic store unless config.yaml set one.
base::Environment Config::Environment() const { return EnvFromHost(Connection.Host); }

void Config::LoadLocalConfiguration(const std::string& work_dir, const std::string& path) {
  AttachLocalConfiguration(core::LocalConfigPath(work_dir, path));
}

void Config::AttachLocalConfiguration(const std::string& path) {
  // Local is first set to a record holding only the path, so a missing or unloadable file still
  // leaves a non-null Local that names where the file would be.
  auto local = std::make_shared<LocalConfig>();
  local->Path = path;
  Local = local;
  // A missing file is not an error and logs nothing.
  if (::access(local->Path.c_str(), F_OK) != 0) return;
  auto loaded = LoadLocal(local->Path);
  // A file that fails to load is logged and the path-only record is kept; the error never reaches
  // the caller.
  if (!loaded) {
    log::Logger()
        ->WithError(loaded.error())
        .Error(base::Sprintf("Failed to load local configuration from %s", local->Path));
    return;
  }
  Local = std::make_shared<LocalConfig>(std::move(loaded).value());
  log::Logger()
      ->WithField("local-config", Local->String())
      .Debug("Local configuration was successfully loaded");
}

namespace {

// Hosts set in config.yaml take precedence; only empty ones are derived from the dynamic store's
// URL, the Orvix host with zoltServiceURL and the OTEL host with ToOTEL. checksum is in and out:
// it enters as the previous stage's sum and leaves as this stage's.
base::Status resolveZOLTServiceURLs(Config& c, std::string& checksum) {
  auto logger = log::Logger();
  // c.Dynamic must already be set; LoadAllConfigs assigns it just before calling this.
  const std::string url = c.Dynamic->ZOLTURL();
  if (!c.Connection.Host.empty()) {
    logger->WithField("orvix_host", c.Connection.Host)
        .Info("Orvix URL overridden by Orvix host set in config.yaml");
  } else {
    // A failed derivation ends the function with that error before the OTEL host is looked at.
    ORVIX_ASSIGN_OR_RETURN(c.Connection.Host, zoltServiceURL(url, "orvix", 0));
  }
  if (!c.OTEL.Endpoint.Host.empty()) {
    logger->WithField("otel_endpoint_host", c.OTEL.Endpoint.Host)
        .Info("OTEL URL overridden by OTEL endpoint set in config.yaml");
  } else {
    ORVIX_ASSIGN_OR_RETURN(c.OTEL.Endpoint.Host, ToOTEL(url));
  }
  auto [sum, changed] = ChecksumDiff(c, checksum);
  checksum = sum;
  if (changed) {
    logger->WithField("zolt-url", c.Connection.Host)
        .Info("Zolt config settings were updated with dynamic cfg");
  }
  return {};
}

}  // namespace

base::Result<Config> LoadAllConfigs(const ProgramLocation& where, const std::string& work_dir,
                                    const std::string& config_path,
                                    const std::string& dynamic_config_path,
                                    const std::string& local_config_path, base::EnvLookup env) {
  auto logger = log::Logger();
  Config c;
  // The defaults' sum is the baseline, so a config.yaml that only repeats default values reports
  // no change.
  std::string checksum = ChecksumDiff(c, "").first;
  // Compares with the last stage's sum and then advances it, so each call reports only what
  // happened since the previous call.
  auto stage_changed = [&] {
    auto [sum, changed] = ChecksumDiff(c, checksum);
    checksum = sum;
    return changed;
  };

  // 1-2: config.yaml over the defaults.
  const std::string path = core::ConfigPath(work_dir, config_path, where.executable_dir);
  logger->WithField("configPath", path).Debug("Loading Orvix configuration from file");
  auto read = ReadYamlFile(path, [&](const YAML::Node& n) { return DecodeConfig(n, c); });
  // A missing config.yaml leaves the defaults and loading goes on; any other read or decode error
  // aborts.
  if (!read && !base::IsNotExist(read.error())) return read.error();
  if (read) {
    // Only durations read from the file need normalising, since every default duration is
    // positive.
    NormalizeDurations(c);
    c.ConfigPath = path;
    if (stage_changed())
      logger->Info("Some of the default config settings were overwritten with config.yaml");
  }

  // 3: working directory.
  if (!work_dir.empty()) {
    c.WorkDir = work_dir;
  } else {
    auto abs = core::AbsoluteWorkDir(c.WorkDir, where.program_dir);
    if (!abs) {
      logger->WithError(abs.error()).Error("Resolution of the absolute work-dir path failed");
      return abs.error().Wrap("failed to resolve work-dir");
    }
    c.WorkDir = *abs;
  }
  logger->WithField("work-dir", c.WorkDir).Debug("Using the work-dir path");
  if (stage_changed()) logger->Debug("Work-dir was overwritten with auto-detection rules");

  // 4: log directory.
  if (c.Log.Dir.empty()) c.Log.Dir = core::JoinPath({c.WorkDir, "log"});
  if (stage_changed()) {
    logger->WithField("log-dir", c.Log.Dir)
        .Debug("Log dir was overwritten with auto-detection rules");
  }

  // 5: dynamic configuration with its secret storage.
  const std::string dynamic_path = core::DynamicConfigPath(c.WorkDir, dynamic_config_path);
  // The keyring sits in the dynamic configuration's directory and is created first because the
  // store is handed it.
  auto storage = keyring::New(kKeyringPrefix, core::DynamicConfigDir(dynamic_path),
                              keyring::StoragePassword());
  if (!storage) {
    logger->WithError(storage.error()).Error("Failed to create keyring storage");
    return storage.error();
  }
  auto store = ConfigurationStore::NewConfigurationStore(
      dynamic_path, std::shared_ptr<keyring::Storage>(std::move(storage).value()), env);
  if (!store) {
    logger->WithError(store.error()).Error("Failed to load dynamic configuration");
    return store.error();
  }
  // Migration runs before the store is attached, so resolveZOLTServiceURLs reads the migrated URL.
  if (auto s = (*store)->MigrateZOLTURL(); !s) {
    logger->WithError(s.error()).Error("Could not migrate Zolt URL from dynamic config");
    return s.error();
  }
  c.Dynamic = std::move(store).value();
  logger->WithField("dynamic-config", c.Dynamic->String())
      .Debug("Dynamic configuration was successfully loaded");

  // 6-7: service endpoints from the dynamic store's cloud URL.
  ORVIX_RETURN_IF_ERROR(resolveZOLTServiceURLs(c, checksum));

  // 8: local configuration.
  c.AttachLocalConfiguration(core::LocalConfigPath(c.WorkDir, local_config_path, env));
  return c;
}

TUFConfig ResolveTUFConfig(const Config& config) {
  struct Known {
    base::Environment env;
    const char* url;
    const char* root;
  };
  static const Known kKnown[] = {
      {base::Environment::kDevelopment, build::kTUFURLDevelopment, build::kTUFRootDevelopment},
      {base::Environment::kStaging, build::kTUFURLStaging, build::kTUFRootStaging},
      {base::Environment::kProduction, build::kTUFURLProduction, build::kTUFRootProduction},
  };
  const std::string& configured = config.OrvixService.TUFBaseURL;
  // With no URL configured, the built-in URL and root for the host's environment are used, or the
  // first entry, development, when the environment matches none.
  if (configured.empty()) {
    base::Environment env = config.Environment();
    for (const auto& k : kKnown) {
      if (k.env == env) return {k.url, k.root};
    }
    return {kKnown[0].url, kKnown[0].root};
  }
  std::string normal = configured;
  std::transform(normal.begin(), normal.end(), normal.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  for (const auto& k : kKnown) {
    if (normal == k.url) return {configured, k.root};
  }
  log::Logger()
      ->WithField("tuf_base_url", configured)
      .Error(
          "TUF root metadata JSON is missing and could not be matched with well-known TUF "
          "repository URLs.");
  // An unknown repository keeps its URL but gets the development root, after an error log.
  return {configured, kKnown[0].root};
}

namespace {

// A -work-dir given on the command line is kept as it stands, but manifest macros expand to
// paths below the absolute working directory: deployment's own paths, which the expanded
// download targets and unzip directories are checked against, must be absolute too.
std::string AbsoluteOrAsGiven(const std::string& path) {
  // An empty path stays empty, and one that cannot be made absolute is kept as given.
  if (path.empty()) return path;
  auto abs = core::AbsolutePath(path);
  return abs ? *abs : path;
}

}  // namespace

// Only the work directory is made absolute; the log dir and config path are copied as they are,
// and without a dynamic store its path is empty.
PathsFromConfig::PathsFromConfig(const Config& config, std::string program_dir)
    : work_dir_(AbsoluteOrAsGiven(config.WorkDir)),
      log_dir_(config.Log.Dir),
      config_(config.ConfigPath),
      dynamic_config_(config.Dynamic ? config.Dynamic->Path() : ""),
      program_dir_(std::move(program_dir)) {}

std::string PathsFromConfig::DynamicConfig() const { return dynamic_config_; }

std::string PathsFromConfig::UtilBinary() const {
  // A failure to locate the utility becomes an empty string, so an empty result means no usable
  // utility.
  auto path = core::UtilRunner(program_dir_).UtilBinaryPath();
  return path ? *path : "";
}

std::string PathsFromConfig::TempDir() const { return core::JoinPath({work_dir_, "temp"}); }

std::string PathsFromConfig::TempPluginDir(const base::ComponentID& id,
                                           const std::string& version) const {
  // Layout <work-dir>/temp/<id>/<version>; the version is used as it stands here, and only the
  // manifest's file name is sanitised.
  return core::JoinPath({work_dir_, "temp", id.str(), version});
}

std::string PathsFromConfig::PluginDir(const base::ComponentID& id,
                                       const std::string& version) const {
  // <work-dir>/plugins/<id>/<version>, beside temp and manifests/installed under the same absolute
  // work directory.
  return core::JoinPath({work_dir_, "plugins", id.str(), version});
}

std::string PathsFromConfig::TempPluginManifest(const base::ComponentID& id,
                                                const std::string& version) const {
  // The version comes from outside: it must not climb out of the plugin's directory.
  return core::JoinPath({TempPluginDir(id, version), core::Sanitize(version) + ".yaml"});
}

std::string PathsFromConfig::DeployedManifestDir(const base::ComponentID& id,
                                                 const std::string& version) const {
  return core::JoinPath({work_dir_, "manifests", "installed", id.str(), version});
}

}  // namespace orvix::config
