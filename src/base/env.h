// Reading environment variables through a seam, so tests never change the real environment.
#ifndef ORVIX_BASE_ENV_H_
#define ORVIX_BASE_ENV_H_

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace orvix::base {

// One variable: nullopt when unset, its value (possibly empty) when set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
inline std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace orvix::base

#endif  // ORVIX_BASE_ENV_H_
