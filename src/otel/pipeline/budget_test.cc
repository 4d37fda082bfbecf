/*
 * Checks the memory limiter's three parts: the limits ComputeLimits derives from the setting, the
 * control group and the machine; the readers of meminfo and the cgroup-v2 tree, run against a
 * scratch directory; and MemoryBudget's soft and hard admission rules, on a small hand-made limit.
 */
#include "otel/pipeline/budget.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_support.h"

namespace orvix::otel::pipeline {
namespace {

constexpr uint64_t kMiB = 1 << 20;

TEST(LimitsTest, TheBudgetIsTheSmallestOfSettingGroupAndMachine) {
  struct Case {
    const char* name;
    uint64_t budget_mib;
    std::optional<uint64_t> cgroup;
    uint64_t mem_total;
    // hard and soft are the expected results, with soft written as 50% minus 30% of the effective
    // budget; the small machine's 10 MiB gives 5 MiB hard and 5 - 3 = 2 MiB soft.
    uint64_t hard, soft;
  } cases[] = {
      // 64 MiB of a big machine: 32 MiB hard, 12.8 MiB soft.
      {"default", 64, std::nullopt, 64 * 1024 * kMiB, 32 * kMiB,
       64 * kMiB * 50 / 100 - 64 * kMiB * 30 / 100},
      {"group below the setting", 64, 16 * kMiB, 64 * 1024 * kMiB, 8 * kMiB,
       16 * kMiB * 50 / 100 - 16 * kMiB * 30 / 100},
      {"small machine", 64, std::nullopt, 10 * kMiB, 5 * kMiB, 2 * kMiB},
      {"larger setting", 256, std::nullopt, 64 * 1024 * kMiB, 128 * kMiB,
       256 * kMiB * 50 / 100 - 256 * kMiB * 30 / 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ComputeLimits(c.budget_mib, c.cgroup, c.mem_total);
    EXPECT_EQ(l.hard, c.hard);
    EXPECT_EQ(l.soft, c.soft);
  }
}

TEST(LimitsTest, ReadsTheTightestGroupLimitAndMemTotal) {
  core::testing::ScratchDir tmp;
  namespace fs = std::filesystem;
  fs::create_directories(tmp.path() + "/proc/self");
  fs::create_directories(tmp.path() + "/cg/a/b");
  auto write = [&](const std::string& rel, const std::string& text) {
    core::testing::WriteFile(tmp.Sub(rel), text);
  };
  write("proc/meminfo", "MemTotal:       16303048 kB\nMemFree: 1 kB\n");
  write("proc/self/cgroup", "0::/a/b\n");
  // The process sits in /a/b, whose own memory.max is unlimited, while /a allows 100 MiB and the
  // root 200 MiB, so the tightest limit is /a's 104857600.
  write("cg/a/b/memory.max", "max\n");
  write("cg/a/memory.max", "104857600\n");
  write("cg/memory.max", "209715200\n");
  EXPECT_EQ(*MemTotal(tmp.path() + "/proc"), 16303048ull * 1024);
  EXPECT_EQ(CgroupMemoryLimit(tmp.path() + "/proc", tmp.path() + "/cg"), 104857600u);
  write("cg/a/memory.max", "max\n");
  write("cg/memory.max", "max\n");
  EXPECT_EQ(CgroupMemoryLimit(tmp.path() + "/proc", tmp.path() + "/cg"), std::nullopt);
  // A line without the cgroup-v2 form gives no limit, even though the memory.max files are still
  // there.
  write("proc/self/cgroup", "12:memory:/legacy\n");
  EXPECT_EQ(CgroupMemoryLimit(tmp.path() + "/proc", tmp.path() + "/cg"), std::nullopt);
}

TEST(MemoryBudgetTest, RefusesAboveTheSoftLimitAndNeverPassesTheHardOne) {
  MemoryBudget b({.budget = 100, .hard = 50, .soft = 20});
  // With soft 20 and hard 50, 19 and then 30 bring the total to 49, which is at or above soft, so
  // even 1 more byte is refused. After releasing 40, 9 + 42 = 51 passes the hard limit while 9 +
  // 41 = 50 is allowed. Force ignores both limits.
  EXPECT_TRUE(b.TryReserve(19));
  EXPECT_TRUE(b.TryReserve(30)) << "below soft, within hard";
  EXPECT_FALSE(b.TryReserve(1)) << "at 49: above soft";
  b.Release(40);
  EXPECT_FALSE(b.TryReserve(42)) << "9 + 42 would pass the hard limit";
  EXPECT_TRUE(b.TryReserve(41));
  b.Force(100);
  EXPECT_EQ(b.Held(), 150u);
  EXPECT_TRUE(b.AboveSoft());
}

}  // namespace
}  // namespace orvix::otel::pipeline
