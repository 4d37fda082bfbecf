// Resource usage of a process and of the agent's directories, read from /proc and the file
// systems: CPU percent of one core since the previous reading, resident memory as a share of the
// machine's memory, disk usage of the agent's directories and network byte totals.
#ifndef ORVIX_TELEMETRY_PROCESS_METRICS_H_
#define ORVIX_TELEMETRY_PROCESS_METRICS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/status.h"

namespace orvix::telemetry {

struct NetworkStats {
  uint64_t NetworkIn = 0;
  uint64_t NetworkOut = 0;
  bool operator==(const NetworkStats&) const = default;
};

// One watched process; remembers the previous CPU reading.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual int32_t pid() const = 0;
};

class ProcessMetricProvider {
 public:
  virtual ~ProcessMetricProvider() = default;
  virtual base::Result<std::unique_ptr<ProcessHandle>> Initialize(int32_t pid) = 0;
  // Percent of one core used since the previous reading through this handle (the first reading:
  // since the process started).
  virtual base::Result<double> CPUPercent(const base::Context& ctx, ProcessHandle& p) = 0;
  // Resident memory as a percent of the machine's memory.
  virtual base::Result<float> MemoryPercent(const base::Context& ctx, ProcessHandle& p) = 0;
  // The bytes of regular files under the log directory and under the program's directory (links
  // are not followed) as a percent of the size of the file system holding the program's
  // directory. The work directory is not counted.
  virtual base::Result<double> DiskUsage(const std::string& work_dir,
                                         const std::string& log_dir) = 0;
  // Bytes received and sent over every interface but loopback, from /proc/<pid>/net/dev.
  virtual base::Result<NetworkStats> GetNetworkStats(int32_t pid) = 0;
};

struct ProcOptions {
  std::string proc_root = "/proc";
  // The directory that holds the agent's program.
  std::string program_dir;
};

std::unique_ptr<ProcessMetricProvider> NewProcProvider(ProcOptions options);

// The byte totals of a /proc/<pid>/net/dev text (lines with ":" but not "lo:" and more than 16
// fields: the second field received, the tenth sent).
base::Result<NetworkStats> ParseNetDev(std::string_view text);

// The total size of the regular files below `dir`, without following links.
base::Result<uint64_t> DirectorySize(const std::string& dir);

}  // namespace orvix::telemetry

#endif  // ORVIX_TELEMETRY_PROCESS_METRICS_H_
