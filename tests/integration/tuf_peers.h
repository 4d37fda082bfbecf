// The independent TUF implementation of tests/peers: where it lies and whether it is installed.
// Needs ORVIX_SOURCE_DIR defined.
#ifndef ORVIX_TESTS_INTEGRATION_TUF_PEERS_H_
#define ORVIX_TESTS_INTEGRATION_TUF_PEERS_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/command.h"

namespace orvix::testing {

inline constexpr char kTufPeerDir[] = ORVIX_SOURCE_DIR "/tests/peers";

// Checks that node and the peers' modules are installed; the message says how to fix it. CI
// installs them, so a missing peer fails the tests instead of skipping them.
inline ::testing::AssertionResult TufPeersAvailable() {
  if (auto node = core::LookPath("node"); !node) {
    return ::testing::AssertionFailure()
           << "node is not installed (" << node.error().Text()
           << "); run scripts/install-deps, which CI does before the tests";
  }
  for (const char* module : {"tuf-js", "@tufjs/models"}) {
    const std::string manifest =
        std::string(kTufPeerDir) + "/node_modules/" + module + "/package.json";
    if (::access(manifest.c_str(), R_OK) != 0) {
      return ::testing::AssertionFailure()
             << module << " is missing; run scripts/install-deps (npm ci --prefix " << kTufPeerDir
             << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_TUF_PEERS_H_
