#include "config/local.h"

namespace orvix::config {

std::string LocalConfig::String() const { return "path: " + Path; }

base::Result<LocalConfig> LoadLocal(const std::string& path) {
  return base::Error("local configuration " + path + " is not supported by this build yet");
}

}  // namespace orvix::config
