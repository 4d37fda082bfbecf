// Test support for configuration tests: a scratch directory and a fake environment.
#ifndef ORVIX_CONFIG_TEST_ENV_H_
#define ORVIX_CONFIG_TEST_ENV_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "config/dynamic.h"

namespace orvix::config::testing {

// Creates a unique directory under /tmp on construction and deletes it with all its contents on
// destruction, ignoring removal errors. Names passed to Write, Read and Exists are relative to it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvix-config-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates missing parent directories, so a name like "a/b.yaml" works, and returns the full path
  // written.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(path_ + "/" + name); }

 private:
  std::string path_;
};

// An environment made of the given variables only.
inline base::EnvLookup FakeEnv(std::map<std::string, std::string> vars = {}) {
  // The map is copied into the lambda, so the lookup stays valid after the caller's map is gone;
  // names not in it give nullopt.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace orvix::config::testing

#endif  // ORVIX_CONFIG_TEST_ENV_H_
