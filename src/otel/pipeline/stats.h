// What the pipeline counts: per signal, the items received, the requests refused (by reason),
// the items exported and the items dropped (by reason); and per plugin instance, how many resource
// entries of each signal it sent.
#ifndef ORVIX_OTEL_PIPELINE_STATS_H_
#define ORVIX_OTEL_PIPELINE_STATS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diag/registry.h"
#include "otel/otlp.h"

namespace orvix::otel::pipeline {

// Why a request was refused.
enum class Refusal { kInvalid = 0, kTooLarge = 1, kMemoryLimit = 2 };
inline constexpr int kRefusalCount = 3;
// Why accepted items never reached the cloud.
enum class Drop {
  kPermanentError = 0,    // the cloud refused them in a way retrying cannot mend
  kPartialSuccess = 1,    // the cloud accepted the request but rejected these items
  kRetriesExhausted = 2,  // the cloud stayed unreachable for the whole retry period
  kShutdown = 3,          // still held when the pipeline stopped
};
inline constexpr int kDropCount = 4;

std::string_view RefusalName(Refusal r);
std::string_view DropName(Drop d);

class Stats {
 public:
  void Received(Signal s, int64_t items) { at(s).received += items; }
  void Refused(Signal s, Refusal r) { at(s).refused[static_cast<int>(r)] += 1; }
  void Exported(Signal s, int64_t items) { at(s).exported += items; }
  void Dropped(Signal s, Drop d, int64_t items) { at(s).dropped[static_cast<int>(d)] += items; }

  int64_t received(Signal s) const { return at(s).received.load(); }
  int64_t refused(Signal s, Refusal r) const { return at(s).refused[static_cast<int>(r)].load(); }
  int64_t exported(Signal s) const { return at(s).exported.load(); }
  int64_t dropped(Signal s, Drop d) const { return at(s).dropped[static_cast<int>(d)].load(); }

  // "otel_pipeline_<signal>_received", "..._refused_<reason>" (requests), "..._exported",
  // "..._dropped_<reason>" (items), then "otel_pipeline_bytes_held".
  std::vector<diag::DataEntry> Entries(size_t bytes_held) const;

 private:
  struct PerSignal {
    std::atomic<int64_t> received{0};
    std::array<std::atomic<int64_t>, kRefusalCount> refused{};
    std::atomic<int64_t> exported{0};
    std::array<std::atomic<int64_t>, kDropCount> dropped{};
  };
  PerSignal& at(Signal s) { return per_signal_[static_cast<int>(s)]; }
  const PerSignal& at(Signal s) const { return per_signal_[static_cast<int>(s)]; }
  std::array<PerSignal, kSignalCount> per_signal_;
};

// Totals per plugin and instance since the agent started; never reset.
class Counters {
 public:
  using Snapshot = std::map<std::string, std::map<std::string, int64_t>>;
  void Add(const std::string& plugin, const std::string& instance, int64_t n);
  Snapshot GetAll() const;

 private:
  mutable std::mutex mu_;
  Snapshot counts_;
};

}  // namespace orvix::otel::pipeline

#endif  // ORVIX_OTEL_PIPELINE_STATS_H_
