// Test support for the host facts: fixture trees and a made-up environment.
#ifndef ORVIX_HOST_TEST_SUPPORT_H_
#define ORVIX_HOST_TEST_SUPPORT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"

namespace orvix::host::testing {

// A fixture tree below src/host/testdata ("containers/podman", "os/debian12").
inline std::string Fixture(const std::string& name) {
  return std::string(HOST_TESTDATA_DIR) + "/" + name;
}

// An environment holding only the given variables.
class FakeEnv {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars = {})
      : vars_(std::make_shared<std::map<std::string, std::string>>(std::move(vars))) {}

  base::EnvLookup Lookup() const {
    return [vars = vars_](const std::string& name) -> std::optional<std::string> {
      auto it = vars->find(name);
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
  }
  std::function<std::vector<std::string>()> List() const {
    return [vars = vars_] {
      std::vector<std::string> out;
      for (const auto& [k, v] : *vars) out.push_back(k + "=" + v);
      return out;
    };
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> vars_;
};

}  // namespace orvix::host::testing

#endif  // ORVIX_HOST_TEST_SUPPORT_H_
