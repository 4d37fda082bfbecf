/*
 * Tests the service manager factory and its two managers, using recording callbacks in place of
 * the utility program and the terminate signal. It checks the host manager's argument list for
 * each service manager kind, that a utility failure is returned unchanged, and that the container
 * manager terminates on every operation without running anything.
 */
#include "servicectl/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvix::servicectl {
namespace {

using ::testing::ElementsAre;

TEST(ServiceManagerTest, HostManagerAsksTheUtilityByServiceManagerKind) {
  struct Case {
    std::string kind;
    std::string prefix;
  };
  // Only the exact, case-sensitive kind "init" picks the init prefix; every other kind, including
  // the empty one and "Init", falls back to "systemd-run-".
  for (const auto& c : std::vector<Case>{{"init", "init-"},
                                         {"systemd", "systemd-run-"},
                                         {"none", "systemd-run-"},
                                         {"", "systemd-run-"},
                                         {"Init", "systemd-run-"}}) {
    std::vector<std::vector<std::string>> runs;
    int terminated = 0;
    auto mng = NewServiceManager(
        "", "/var/log/orvix", c.kind,
        [&](std::vector<std::string> args) {
          runs.push_back(std::move(args));
          return base::Status();
        },
        [&] { ++terminated; });
    ASSERT_TRUE(mng->Restart());
    ASSERT_TRUE(mng->Stop());
    ASSERT_TRUE(mng->Disable());
    ASSERT_EQ(runs.size(), 3u) << c.kind;
    EXPECT_THAT(runs[0], ElementsAre(c.prefix + "restart", "-log-level", "trace", "-log-dir",
                                     "/var/log/orvix"));
    EXPECT_EQ(runs[1][0], c.prefix + "stop");
    EXPECT_EQ(runs[2][0], c.prefix + "disable");
    // The host manager never calls the terminate callback.
    EXPECT_EQ(terminated, 0);
  }
}

TEST(ServiceManagerTest, UtilityFailureIsTheOperationsError) {
  ServiceMng mng("/l", "init", [](std::vector<std::string>) -> base::Status {
    return base::Error("exit status 1");
  });
  auto s = mng.Stop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "exit status 1");
}

TEST(ServiceManagerTest, InAContainerEveryOperationOnlyTerminates) {
  int runs = 0, terminated = 0;
  // Any non-empty container id selects the container manager, whatever service manager kind is
  // passed.
  auto mng = NewServiceManager(
      "0123abcd", "/l", "systemd",
      [&](std::vector<std::string>) {
        ++runs;
        return base::Status();
      },
      [&] { ++terminated; });
  EXPECT_TRUE(mng->Disable());
  EXPECT_TRUE(mng->Restart());
  EXPECT_TRUE(mng->Stop());
  EXPECT_EQ(terminated, 3);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace orvix::servicectl
