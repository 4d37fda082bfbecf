/*
 * Builds the logging configuration in three layers (environment defaults, then the `log` mapping
 * of a YAML file, then overrides that are non-empty or non-zero) and applies it to the
 * process-wide logger. LoadLoggingConfig runs these steps in that order and ends with SetupLogger.
 * SetupLogger checks the format and level before it changes anything, so an invalid value leaves
 * the logger as it was. SetLogToFile works separately and redirects the same logger's output.
 */
#include "log/setup.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "log/logger.h"
#include "log/rotating_file.h"

namespace orvix::log {
namespace {

// Overwrites only the fields whose keys are present and not null. An empty document, a null root,
// or a missing or null `log` key returns success and leaves config untouched. Unknown keys are
// ignored.
base::Status DecodeLogSection(const std::string& path, Config& config) {
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file leaves the defaults; one that exists but cannot be read does not.
    if (base::IsNotExist(text.error())) return {};
    return text.error();
  }
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsDefined() || root.IsNull()) return {};
    if (!root.IsMap()) return base::Error("yaml: configuration is not a mapping");
    YAML::Node section = root["log"];
    if (!section.IsDefined() || section.IsNull()) return {};
    if (!section.IsMap()) return base::Error("yaml: log section is not a mapping");
    // Converts to the field's own type, so `max-count: many` makes as<int> throw, and the catch
    // below reports it with the yaml: prefix.
    auto read = [&](const char* key, auto& field) {
      if (YAML::Node v = section[key]; v.IsDefined() && !v.IsNull()) {
        field = v.as<std::decay_t<decltype(field)>>();
      }
    };
    read("level", config.LogLevel);
    read("format", config.LogFormat);
    read("max-count", config.LogMaxCount);
    read("max-size", config.LogMaxSize);
    read("max-age", config.LogMaxAge);
    read("dir", config.LogDirPath);
    read("perf-logger-enabled", config.PerfLoggerEnabled);
    read("log-to-stdout", config.LogToStdout);
  } catch (const YAML::Exception& e) {
    return base::Error("yaml: " + std::string(e.what()));
  }
  return {};
}

// Casting through unsigned char keeps std::tolower defined for bytes above 127. This lets
// `WARNING` or `JSON` be accepted.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Config DefaultConfig(base::Environment env) {
  return Config{
      .LogLevel = env == base::Environment::kProduction ? "info" : "trace",
      .LogFormat = "text",
      .LogMaxCount = 10,
      .LogMaxSize = 10,
  };
}

base::Result<Config> LoadLoggingConfig(const std::string& config_path, base::Environment env,
                                       const Config& overrides) {
  Config config = DefaultConfig(env);
  ORVIX_RETURN_IF_ERROR(DecodeLogSection(config_path, config));
  // Zero and empty mean unset here. An override therefore cannot put a number back to 0 or a text
  // back to empty, and it can only switch LogToStdout on.
  if (!overrides.LogDirPath.empty()) config.LogDirPath = overrides.LogDirPath;
  if (!overrides.LogFormat.empty()) config.LogFormat = overrides.LogFormat;
  if (!overrides.LogLevel.empty()) config.LogLevel = overrides.LogLevel;
  if (overrides.LogMaxCount != 0) config.LogMaxCount = overrides.LogMaxCount;
  if (overrides.LogMaxSize != 0) config.LogMaxSize = overrides.LogMaxSize;
  if (overrides.LogMaxAge != 0) config.LogMaxAge = overrides.LogMaxAge;
  if (overrides.LogToStdout) config.LogToStdout = true;
  // This is logged before SetupLogger runs, so it still uses the level and formatter in place
  // before this call.
  Logger()->WithField("configPath", config_path).Info("Loading logger configuration from file");
  ORVIX_RETURN_IF_ERROR(SetupLogger(config));
  return config;
}

base::Status SetupLogger(const Config& config) {
  std::string format = Lower(config.LogFormat);
  if (format != "json" && format != "text") {
    return base::Error("incorrect flag log-format=" + config.LogFormat)
        .Wrap("failed to set log formatting");
  }
  auto level = ParseLevel(Lower(config.LogLevel));
  if (!level) return level.error().Wrap("could not parse log level");
  auto logger = Logger();
  logger->SetLevel(*level);
  if (format == "json") {
    logger->SetFormatter(std::make_shared<JsonFormatter>());
  } else {
    logger->SetFormatter(std::make_shared<TextFieldsFormatter>());
  }
  SetPerfLoggerEnabled(config.PerfLoggerEnabled);
  return {};
}

base::Status SetLogToFile(const std::string& dir, int max_count, int max_size_mb, int max_age_days,
                          bool also_stdout) {
  // An empty dir returns success and leaves the output untouched.
  if (dir.empty()) return {};
  std::error_code ec;
  // A relative dir resolves against the working directory, and lexically_normal folds its parts,
  // so `logs/../out` ends in .../out/orvixclient.log.
  auto path = std::filesystem::absolute(std::filesystem::path(dir) / "orvixclient.log", ec);
  if (ec) return base::Error(ec.message()).Wrap("get absolute path for " + dir);
  std::shared_ptr<Writer> out = std::make_shared<RotatingFile>(RotatingFileOptions{
      .path = path.lexically_normal().string(),
      .max_size_mb = max_size_mb,
      .max_count = max_count,
      .max_age_days = max_age_days,
  });
  // Descriptor 1 is standard output, and the tee sends each record to both writers.
  if (also_stdout)
    out = std::make_shared<TeeWriter>(
        std::vector{out, std::shared_ptr<Writer>(std::make_shared<FdWriter>(1))});
  Logger()->SetOutput(std::move(out));
  return {};
}

}  // namespace orvix::log
