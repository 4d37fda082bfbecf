/*
 * Reads process and system figures from a configurable /proc root and from the file systems.
 * ProcProvider hands out a ProcHandle per pid. CPUPercent stores each reading in that handle, so
 * the next call measures only the interval since then; memory, disk and network figures are read
 * fresh each time. Helpers split lines on whitespace and parse whole-field unsigned numbers.
 * ParseNetDev and DirectorySize are exposed for use on their own.
 */
#include "telemetry/process_metrics.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "log/logger.h"

namespace orvix::telemetry {
namespace {

namespace fs = std::filesystem;

// The whole text must be digits that fit in 64 bits: "12" parses, while "12kB", "-1", an overflow
// and "" give nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Splits on runs of whitespace and drops leading and trailing space: "  a  b\n" gives {"a","b"}.
// The views point into line, so line must outlive the result.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class ProcHandle final : public ProcessHandle {
 public:
  explicit ProcHandle(int32_t pid) : pid_(pid) {}
  int32_t pid() const override { return pid_; }
  // The previous reading: CPU seconds used and seconds since boot.
  std::optional<std::pair<double, double>> last;

 private:
  int32_t pid_;
};

class ProcProvider final : public ProcessMetricProvider {
 public:
  explicit ProcProvider(ProcOptions o) : o_(std::move(o)) {}

  base::Result<std::unique_ptr<ProcessHandle>> Initialize(int32_t pid) override {
    // Rejects 0 and negative pids before any path is built.
    if (pid <= 0) return base::Errorf("invalid process id %d", pid);
    // Checking that stat is readable makes a missing process fail here instead of on its first
    // reading.
    if (::access(PidPath(pid, "stat").c_str(), R_OK) != 0) {
      return base::Error::FromErrno(errno, base::Sprintf("process %d", pid));
    }
    return std::unique_ptr<ProcessHandle>(new ProcHandle(pid));
  }

  base::Result<double> CPUPercent(const base::Context&, ProcessHandle& p) override {
    auto& h = static_cast<ProcHandle&>(p);
    ORVIX_ASSIGN_OR_RETURN(std::string stat, base::ReadFile(PidPath(h.pid(), "stat")));
    // The command name may hold spaces and parentheses; the fields after it are fixed.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return base::Error("malformed process stat");
    // The fields after the last ')' start at field 3, so index i holds field i+3.
    auto f = Fields(std::string_view(stat).substr(close + 1));
    // f[0] is the state (field 3): utime is field 14, stime 15, starttime 22.
    if (f.size() < 20) return base::Error("malformed process stat");
    // The size check of 20 guarantees f[19] exists. All three values are in clock ticks.
    auto utime = ParseUnsigned(f[11]);
    auto stime = ParseUnsigned(f[12]);
    auto start = ParseUnsigned(f[19]);
    if (!utime || !stime || !start) return base::Error("malformed process stat");
    ORVIX_ASSIGN_OR_RETURN(double uptime, Uptime());
    // Ticks per second, so ticks / hz gives seconds; e.g. 250 ticks at hz 100 is 2.5 s.
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu = static_cast<double>(*utime + *stime) / hz;
    double used, elapsed;
    // Later readings: 2.5 s more CPU over 10 s more uptime gives 2.5 / 10 * 100 = 25. First
    // reading: starttime counts ticks since boot, so uptime − start/hz is the process's whole
    // lifetime.
    if (h.last) {
      used = cpu - h.last->first;
      elapsed = uptime - h.last->second;
    } else {
      used = cpu;
      elapsed = uptime - static_cast<double>(*start) / hz;
    }
    // The reading is stored even when the result is clamped to 0, so the next interval starts from
    // here.
    h.last = {cpu, uptime};
    // No elapsed time, or CPU seconds below the stored ones, gives 0 instead of a division by zero
    // or a negative percent.
    if (elapsed <= 0 || used < 0) return 0.0;
    return used / elapsed * 100.0;
  }

  base::Result<float> MemoryPercent(const base::Context&, ProcessHandle& p) override {
    ORVIX_ASSIGN_OR_RETURN(std::string status, base::ReadFile(PidPath(p.pid(), "status")));
    ORVIX_ASSIGN_OR_RETURN(std::string meminfo, base::ReadFile(o_.proc_root + "/meminfo"));
    // Both figures are in kB, so the units cancel: VmRSS 51200 of MemTotal 8192000 gives 0.625.
    auto rss = KiBField(status, "VmRSS:");
    auto total = KiBField(meminfo, "MemTotal:");
    // A zero total is refused so the division cannot fail.
    if (!rss || !total || *total == 0) return base::Error("memory figures not found");
    return static_cast<float>(static_cast<double>(*rss) / static_cast<double>(*total) * 100.0);
  }

  base::Result<double> DiskUsage(const std::string&, const std::string& log_dir) override {
    uint64_t used = 0;
    // If either walk fails, the whole reading fails.
    for (const std::string& dir : {log_dir, o_.program_dir}) {
      ORVIX_ASSIGN_OR_RETURN(uint64_t size, DirectorySize(dir));
      log::Logger()->WithField("path", dir).Trace(base::Sprintf("Directory size: %d bytes", size));
      used += size;
    }
    struct statvfs vfs {};
    // The percent is taken against the program directory's file system, even when the log
    // directory lies on another one.
    if (::statvfs(o_.program_dir.c_str(), &vfs) != 0) {
      return base::Error::FromErrno(errno, "statvfs " + o_.program_dir);
    }
    // f_blocks counts units of f_frsize, so their product is the file system's size in bytes.
    const double total = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
    if (total <= 0) return base::Error("file system reports no size");
    return static_cast<double>(used) / total * 100.0;
  }

  base::Result<NetworkStats> GetNetworkStats(int32_t pid) override {
    auto text = base::ReadFile(PidPath(pid, "net/dev"));
    if (!text) {
      // An error with an errno whose text begins with "open" is reported as an opening failure;
      // every other error as a reading failure. Both wrap the original error.
      if (text.error().Errno() != 0 && text.error().Text().rfind("open", 0) == 0) {
        return base::Errorf("error opening file: %w", text.error());
      }
      return base::Errorf("error reading file: %w", text.error());
    }
    return ParseNetDev(*text);
  }

 private:
  // e.g. proc_root "/proc", pid 42 and "stat" give "/proc/42/stat".
  std::string PidPath(int32_t pid, const char* name) const {
    return base::Sprintf("%s/%d/%s", o_.proc_root, pid, name);
  }
  // The first field is seconds since boot, with a fraction: "3600.52 7100.10" gives 3600.52.
  base::Result<double> Uptime() const {
    ORVIX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(o_.proc_root + "/uptime"));
    auto f = Fields(text);
    if (f.empty()) return base::Error("malformed uptime");
    double v = 0;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
    if (ec != std::errc()) return base::Error("malformed uptime");
    return v;
  }
  // Parses the first field after the first line that starts with key: "VmRSS:    51200 kB" gives
  // 51200. A missing key or a bad number gives nullopt.
  static std::optional<uint64_t> KiBField(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) != 0) continue;
      auto f = Fields(std::string_view(line).substr(key.size()));
      if (f.empty()) return std::nullopt;
      return ParseUnsigned(f[0]);
    }
    return std::nullopt;
  }

  const ProcOptions o_;
};

}  // namespace

std::unique_ptr<ProcessMetricProvider> NewProcProvider(ProcOptions options) {
  return std::make_unique<ProcProvider>(std::move(options));
}

base::Result<NetworkStats> ParseNetDev(std::string_view text) {
  NetworkStats total;
  for (std::string_view line : base::SplitString(text, '\n')) {
    // Skips header lines, which have no colon, and any line that contains "lo:".
    if (line.find(':') == std::string_view::npos || line.find("lo:") != std::string_view::npos) {
      continue;
    }
    // "eth0: 123 ..." and "eth0:123 ..." alike: the name ends at the colon.
    std::string spaced(line);
    // A space after the first colon makes the interface name its own field: "eth0:100 …" becomes
    // "eth0: 100 …". Received bytes are then f[1] and sent bytes f[9].
    spaced.replace(spaced.find(':'), 1, ": ");
    auto f = Fields(spaced);
    // A complete line has the name plus 16 counters; shorter lines are skipped, not treated as
    // errors.
    if (f.size() <= 16) continue;
    auto in = ParseUnsigned(f[1]);
    // One bad counter fails the whole text, and no partial totals are returned.
    if (!in) return base::Errorf("error parsing bytes received: %w", base::Error("invalid number"));
    auto out = ParseUnsigned(f[9]);
    if (!out) return base::Errorf("error parsing bytes sent: %w", base::Error("invalid number"));
    // Totals add up over every interface that was not skipped.
    total.NetworkIn += *in;
    total.NetworkOut += *out;
  }
  return total;
}

base::Result<uint64_t> DirectorySize(const std::string& dir) {
  std::error_code ec;
  uint64_t total = 0;
  // skip_permission_denied leaves out unreadable subdirectories. A missing or unreadable root
  // still fails here.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return base::Error::FromErrno(ec.value(), "walk " + dir);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Error::FromErrno(ec.value(), "walk " + dir);
    // symlink_status looks at the entry itself, so a link to a large file adds nothing. By default
    // the iterator does not descend into directory links.
    auto st = it->symlink_status(ec);
    if (ec) continue;  // gone meanwhile
    if (fs::is_regular_file(st)) {
      auto size = it->file_size(ec);
      // A file that cannot be sized, e.g. one removed meanwhile, is left out of the total.
      if (!ec) total += size;
    }
  }
  return total;
}

}  // namespace orvix::telemetry
