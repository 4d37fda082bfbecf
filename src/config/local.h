// The local configuration file: when present the host is managed locally.
#ifndef ORVIX_CONFIG_LOCAL_H_
#define ORVIX_CONFIG_LOCAL_H_

#include <string>

#include "base/status.h"

namespace orvix::config {

// What is known of local_config.yaml: its path, and whether a file was loaded. Reading its
// integrations lands with local management; until then an existing file is reported as not
// loaded rather than half-read.
struct LocalConfig {
  std::string Path;
  bool Loaded = false;

  std::string String() const;
};

// Loads the file at `path`.
base::Result<LocalConfig> LoadLocal(const std::string& path);

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_LOCAL_H_
