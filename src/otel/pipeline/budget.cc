/*
 * Derives the pipeline's memory limits from the configured budget, the cgroup v2 memory limit and
 * MemTotal, and reserves bytes against them without a lock.
 */
#include "otel/pipeline/budget.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/file.h"
#include "base/strings.h"

namespace orvix::otel::pipeline {

// The budget is the least of the configured MiB, the cgroup limit when positive and MemTotal when
// known. With 100 MiB, 80 and 20, hard is 80 MiB and soft 80 - 20 = 60 MiB.
MemoryLimits ComputeLimits(uint64_t budget_mib, std::optional<uint64_t> cgroup_limit,
                           uint64_t mem_total, int limit_percentage, int spike_percentage) {
  uint64_t budget = budget_mib << 20;
  if (cgroup_limit && *cgroup_limit > 0) budget = std::min(budget, *cgroup_limit);
  if (mem_total > 0) budget = std::min(budget, mem_total);
  MemoryLimits l;
  l.budget = budget;
  // Multiply first: dividing first would round a MiB-sized budget down by a few bytes.
  l.hard = budget * static_cast<uint64_t>(limit_percentage) / 100;
  const uint64_t spike = budget * static_cast<uint64_t>(spike_percentage) / 100;
  // A spike share at or above the hard limit leaves soft at zero.
  l.soft = l.hard > spike ? l.hard - spike : 0;
  return l;
}

base::Result<uint64_t> MemTotal(const std::string& proc_root) {
  ORVIX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(proc_root + "/meminfo"));
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    uint64_t kib = 0;
    // meminfo gives kibibytes.
    if (fields >> kib) return kib * 1024;
  }
  return base::Errorf("no MemTotal in %s/meminfo", proc_root);
}

std::optional<uint64_t> CgroupMemoryLimit(const std::string& proc_root,
                                          const std::string& cgroup_root) {
  auto membership = base::ReadFile(proc_root + "/self/cgroup");
  if (!membership) return std::nullopt;
  std::string path;
  std::istringstream in(*membership);
  std::string line;
  while (std::getline(in, line)) {
    // The last cgroup v2 entry ("0::") gives the path; only an absolute path is walked.
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::optional<uint64_t> limit;
  // The group's own limit and every ancestor's apply.
  while (true) {
    if (auto text = base::ReadFile(cgroup_root + path + "/memory.max")) {
      std::string_view v = *text;
      while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // A value such as "max", or anything that is not only digits after trimming, adds no limit.
      if (ec == std::errc() && end == v.data() + v.size()) limit = limit ? std::min(*limit, n) : n;
    }
    if (path == "/") break;
    auto slash = path.rfind('/');
    // Walks up one level per pass: "/a/b", "/a", then "/".
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
}

bool MemoryBudget::TryReserve(size_t n) {
  size_t held = held_.load();
  while (true) {
    // Refuses once the held bytes reach soft, or when n would exceed hard. A failed exchange,
    // spurious ones included, reloads `held`, so the check repeats with the current value.
    if (held >= limits_.soft || held + n > limits_.hard) return false;
    if (held_.compare_exchange_weak(held, held + n)) return true;
  }
}

}  // namespace orvix::otel::pipeline
