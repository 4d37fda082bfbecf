// Running the built programs from tests: a scratch directory, the exit code and both outputs.
#ifndef ORVIX_TESTS_INTEGRATION_PROGRAM_H_
#define ORVIX_TESTS_INTEGRATION_PROGRAM_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"

extern char** environ;

namespace orvix::testing {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/orvix-it-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    std::ofstream(Path(name)) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

 private:
  std::string dir_;
};

// The agent's environment with `env` applied (a value of "\x01" removes the variable).
inline std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) vars.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v != "\x01") vars.push_back(k + "=" + v);
  }
  return vars;
}

// The node peers of the interop tests (tests/peers in the source tree).
inline constexpr char kPeerDir[] = ORVIX_SOURCE_DIR "/tests/peers";

// Checks that node and the peers' modules are installed; the message says how to fix it.
inline ::testing::AssertionResult NodePeersAvailable(const std::vector<std::string>& modules) {
  if (auto node = core::LookPath("node"); !node) {
    return ::testing::AssertionFailure()
           << "node is not installed (" << node.error().Text()
           << "); run scripts/install-deps, which CI does before the tests";
  }
  for (const std::string& module : modules) {
    const std::string manifest =
        std::string(kPeerDir) + "/node_modules/" + module + "/package.json";
    if (::access(manifest.c_str(), R_OK) != 0) {
      return ::testing::AssertionFailure()
             << module << " is missing; run scripts/install-deps (npm ci --prefix " << kPeerDir
             << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// The independent TUF implementation among the peers.
inline ::testing::AssertionResult TufPeersAvailable() {
  return NodePeersAvailable({"tuf-js", "@tufjs/models"});
}

// Runs `program` in `dir` with the agent's environment plus `env` (a value of "\x01" removes
// the variable).
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args,
                          const std::string& dir,
                          const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> vars = MergedEnvironment(env);
  Outcome outcome;
  core::Command cmd(program, std::move(args));
  cmd.set_dir(dir);
  cmd.set_env(vars);
  cmd.set_stdout_handler([&](std::string_view line) { outcome.out.append(line).append("\n"); });
  cmd.set_stderr_handler([&](std::string_view line) { outcome.err.append(line).append("\n"); });
  auto status = cmd.Run();
  EXPECT_TRUE(status.has_value()) << status.error().Text();
  if (status && status->exited) outcome.code = status->code;
  return outcome;
}

// A passwd file naming uid 65534 "qvagent", the service user the set-user-ID utility accepts
// as its caller.
inline constexpr char kServiceUserPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\nqvagent:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";

// Runs `setpriv` with `setpriv_args` in a private mount namespace where `passwd` (holding
// kServiceUserPasswd) is bound over /etc/passwd, so uid 65534 is the service user there only.
inline Outcome RunAsServiceUser(const std::string& passwd, std::vector<std::string> setpriv_args,
                                const std::string& dir) {
  std::vector<std::string> wrapped = {
      "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec /usr/bin/setpriv \"$@\"",
      passwd};
  wrapped.insert(wrapped.end(), setpriv_args.begin(), setpriv_args.end());
  return RunProgram("/usr/bin/unshare", wrapped, dir);
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_PROGRAM_H_
