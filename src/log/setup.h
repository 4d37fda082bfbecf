// Logging configuration: the `log` section of config.yaml, command-line overrides, and applying
// them to the process-wide logger.
#ifndef ORVIX_LOG_SETUP_H_
#define ORVIX_LOG_SETUP_H_

#include <string>

#include "base/environment.h"
#include "base/status.h"

namespace orvix::log {

// A zero record is "nothing set" (the form of command-line overrides); DefaultConfig gives the
// defaults.
struct Config {
  std::string LogLevel;            // level
  std::string LogFormat;           // format: text or json
  int LogMaxCount = 0;             // max-count: rotated files kept, 0 keeps all
  int LogMaxSize = 0;              // max-size, MB
  int LogMaxAge = 0;               // max-age, days; 0 no limit
  std::string LogDirPath;          // dir; empty: no log file
  bool PerfLoggerEnabled = false;  // perf-logger-enabled
  bool LogToStdout = false;        // log-to-stdout
};

// Text format, 10 files of 10 MB, no age limit; level "info" in production, "trace" in every
// other environment.
Config DefaultConfig(base::Environment env);

// Reads the `log` section of the file over the defaults of the environment (a missing file
// leaves the defaults), applies the overrides (a non-empty text or non-zero number replaces,
// LogToStdout only switches on), logs "Loading logger configuration from file" and applies the
// result with SetupLogger.
base::Result<Config> LoadLoggingConfig(const std::string& config_path, base::Environment env,
                                       const Config& overrides);

// Applies format, level and performance logging to the current logger.
base::Status SetupLogger(const Config& config);

// Sends the current logger's output to <dir>/orvixclient.log through a rotating writer (and to
// standard output too when asked). An empty directory changes nothing.
base::Status SetLogToFile(const std::string& dir, int max_count, int max_size_mb, int max_age_days,
                          bool also_stdout);

}  // namespace orvix::log

#endif  // ORVIX_LOG_SETUP_H_
