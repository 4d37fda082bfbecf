// What the benchmarks read about a process from /proc.
// Files are read with read(2): a process that ends mid-read gives -1, not an exception.
#ifndef ORVIX_BENCH_PROC_STATS_H_
#define ORVIX_BENCH_PROC_STATS_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvix::bench {

// The whole of /proc/<pid>/<file> ("self" for this process), empty when unreadable.
inline std::string ReadProcFile(const std::string& pid, const char* file) {
  const std::string path = "/proc/" + pid + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The number of a "Key:  N [kB]" line of /proc/<pid>/<file> (status, smaps_rollup); key without
// the colon ("VmRSS", "Threads"). -1 when absent.
inline int64_t ProcValue(const std::string& pid, std::string_view key,
                         const char* file = "status") {
  const std::string text = ReadProcFile(pid, file);
  const std::string prefix = std::string(key) + ":";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) {
      return std::strtoll(text.c_str() + at + prefix.size(), nullptr, 10);
    }
    at = end + 1;
  }
  return -1;
}

inline int64_t ProcValue(int pid, std::string_view key, const char* file = "status") {
  return ProcValue(std::to_string(pid), key, file);
}

// User plus system CPU time of a process (or a task, "self/task/<tid>"), in clock ticks; -1 when
// unreadable.
inline int64_t CpuTicks(const std::string& pid) {
  const std::string stat = ReadProcFile(pid, "stat");
  // The fields after the command name, which is in parentheses and may hold spaces.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = stat.c_str() + close + 1;
  int64_t ticks = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int field = 3; field <= 15; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return -1;
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (field >= 14) ticks += value;
    p = field == 3 ? p + 1 : end;
  }
  return ticks;
}

inline int64_t CpuTicks(int pid) { return CpuTicks(std::to_string(pid)); }

inline double TicksToSeconds(int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time as a percentage of one core over a wall-clock span.
inline double CpuPercent(int64_t ticks, double seconds) {
  return 100.0 * TicksToSeconds(ticks) / seconds;
}

}  // namespace orvix::bench

#endif  // ORVIX_BENCH_PROC_STATS_H_
