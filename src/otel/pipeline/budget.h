// The pipeline's memory limiter: the bytes of telemetry held from acceptance until export or drop,
// against a hard limit and a lower soft limit above which new data is refused.
#ifndef ORVIX_OTEL_PIPELINE_BUDGET_H_
#define ORVIX_OTEL_PIPELINE_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"

namespace orvix::otel::pipeline {

struct MemoryLimits {
  uint64_t budget = 0;  // the memory the limits are shares of
  uint64_t hard = 0;
  uint64_t soft = 0;
};

// The hard limit is `limit_percentage` of the budget and the soft limit `spike_percentage` below
// it. The budget is the smallest of the configured budget (MiB), the control group's memory
// limit (when there is one) and the machine's memory, so one busy sender can never grow the agent
// towards half of the machine.
MemoryLimits ComputeLimits(uint64_t budget_mib, std::optional<uint64_t> cgroup_limit,
                           uint64_t mem_total, int limit_percentage = 50,
                           int spike_percentage = 30);

// MemTotal of <proc_root>/meminfo, in bytes.
base::Result<uint64_t> MemTotal(const std::string& proc_root = "/proc");
// The tightest memory.max of this process's cgroup-v2 group and its ancestors; nullopt without a
// limit (or without cgroup v2).
std::optional<uint64_t> CgroupMemoryLimit(const std::string& proc_root = "/proc",
                                          const std::string& cgroup_root = "/sys/fs/cgroup");

class MemoryBudget {
 public:
  explicit MemoryBudget(MemoryLimits limits) : limits_(limits) {}

  // Takes n bytes while the bytes held are below the soft limit and stay within the hard limit.
  bool TryReserve(size_t n);
  // Takes n bytes whatever the limits: data already accepted whose encoding grew.
  void Force(size_t n) { held_.fetch_add(n); }
  void Release(size_t n) { held_.fetch_sub(n); }

  size_t Held() const { return held_.load(); }
  bool AboveSoft() const { return held_.load() >= limits_.soft; }
  const MemoryLimits& limits() const { return limits_; }

 private:
  const MemoryLimits limits_;
  std::atomic<size_t> held_{0};
};

}  // namespace orvix::otel::pipeline

#endif  // ORVIX_OTEL_PIPELINE_BUDGET_H_
