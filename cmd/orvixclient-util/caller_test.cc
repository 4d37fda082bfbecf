/*
 * Checks the start-up guards declared in caller.h against fixed inputs: the caller check with a
 * user lookup passed in as a lambda, the environment filter on a list that mixes kept and dropped
 * entries, and how command-line paths resolve against the caller's working directory. Nothing here
 * reads the host's user database or the real environment.
 */
#include "orvixclient-util/caller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/filepath.h"

namespace orvix::utilcmd {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(CallerTest, OnlyRootAndTheServiceUserMayCall) {
  // The lookup is injected, so 998 is the service user only because this lambda says so.
  auto qvagent_is_998 = [](const char* name) -> std::optional<uid_t> {
    if (std::string(name) == kServiceUser) return 998;
    return std::nullopt;
  };
  auto no_such_user = [](const char*) -> std::optional<uid_t> { return std::nullopt; };
  EXPECT_TRUE(CheckCaller(0, no_such_user).ok());
  EXPECT_TRUE(CheckCaller(998, qvagent_is_998).ok());
  // 999 sits next to the service user's 998, which shows the match is exact.
  for (uid_t uid : {65534u, 1000u, 999u}) {
    auto s = CheckCaller(uid, qvagent_is_998);
    ASSERT_FALSE(s.ok()) << uid;
    EXPECT_EQ(s.error().Text(),
              "caller uid " + std::to_string(uid) + " is neither root nor qvagent");
  }
  // Without a service user on the host only root may call.
  EXPECT_FALSE(CheckCaller(998, no_such_user).ok());
}

TEST(CallerTest, OnlyTheListedVariablesAreKept) {
  const std::vector<std::string> env = {
      "LD_PRELOAD=/tmp/evil.so",
      "PATH=/tmp/fake:/usr/bin",
      "IFS=/",
      "BASH_ENV=/tmp/evil.sh",
      "ZOLT_URL=https://z.example",
      "https_proxy=http://p:3128",
      "HTTPS_PROXY=http://p:3128",
      "ORVIX_KEYRING_PASSWORD=pw",
      "ORVIX_CONTAINER_HOSTNAME=c1",
      "NOEQUALS",
      "ZOLT_URLX=no",
      "HOME=/home/nobody",
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/bus",
  };
  // The result keeps the input's order, not the table's: https_proxy comes out before HTTPS_PROXY
  // although the table lists it later. NOEQUALS and ZOLT_URLX are dropped because the whole name
  // must match.
  EXPECT_THAT(KeptEnvironment(env, /*root_caller=*/false),
              ElementsAre("ZOLT_URL=https://z.example", "https_proxy=http://p:3128",
                          "HTTPS_PROXY=http://p:3128", "ORVIX_KEYRING_PASSWORD=pw",
                          "ORVIX_CONTAINER_HOSTNAME=c1"));
  // Only root chooses the system bus the utility talks to.
  EXPECT_THAT(KeptEnvironment(env, /*root_caller=*/true),
              Contains("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/bus"));
}

TEST(CallerTest, RelativePathsAreTakenFromTheCallersDirectory) {
  EXPECT_EQ(FromCallerDir("/var/log/../log/x"), "/var/log/x");
  EXPECT_EQ(FromCallerDir("logs"), core::JoinPath({CallerDir(), "logs"}));
  EXPECT_EQ(FromCallerDir("logs").front(), '/');
  EXPECT_EQ(FromCallerDir(""), CallerDir());
}

}  // namespace
}  // namespace orvix::utilcmd
