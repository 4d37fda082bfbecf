/*
 * Turns the refusal and drop reasons into metric name fragments and flattens the per-signal atomic
 * counters of Stats into named diagnostic entries. Counters keeps per-plugin, per-instance totals
 * in nested maps behind a mutex and hands out copies.
 */
#include "otel/pipeline/stats.h"

namespace orvix::otel::pipeline {

// kMemoryLimit breaks out of the switch to the return after it, so every path returns a name; a
// value outside the enum also gets "memory_limit".
std::string_view RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kInvalid:
      return "invalid";
    case Refusal::kTooLarge:
      return "too_large";
    case Refusal::kMemoryLimit:
      break;
  }
  return "memory_limit";
}

std::string_view DropName(Drop d) {
  switch (d) {
    case Drop::kPermanentError:
      return "permanent_error";
    case Drop::kPartialSuccess:
      return "partial_success";
    case Drop::kRetriesExhausted:
      return "retries_exhausted";
    case Drop::kShutdown:
      break;
  }
  return "shutdown";
}

// For each signal the order is: received, then each refusal reason in enum order, then exported,
// then each drop reason. For a signal label L, a too-large refusal is named
// "otel_pipeline_L_refused_too_large".
std::vector<diag::DataEntry> Stats::Entries(size_t bytes_held) const {
  std::vector<diag::DataEntry> out;
  for (Signal s : kSignals) {
    const std::string prefix = "otel_pipeline_" + std::string(SignalLabel(s)) + "_";
    out.push_back({prefix + "received", received(s)});
    // Casting the loop index relies on the reasons being numbered 0 to kRefusalCount-1, as the
    // enum declares.
    for (int r = 0; r < kRefusalCount; ++r) {
      out.push_back({prefix + "refused_" + std::string(RefusalName(static_cast<Refusal>(r))),
                     refused(s, static_cast<Refusal>(r))});
    }
    out.push_back({prefix + "exported", exported(s)});
    for (int d = 0; d < kDropCount; ++d) {
      out.push_back({prefix + "dropped_" + std::string(DropName(static_cast<Drop>(d))),
                     dropped(s, static_cast<Drop>(d))});
    }
  }
  out.push_back({"otel_pipeline_bytes_held", static_cast<uint64_t>(bytes_held)});
  return out;
}

void Counters::Add(const std::string& plugin, const std::string& instance, int64_t n) {
  std::lock_guard lock(mu_);
  counts_[plugin][instance] += n;
}

Counters::Snapshot Counters::GetAll() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can read it while Add keeps counting.
  return counts_;
}

}  // namespace orvix::otel::pipeline
