// collect-logs of 200 MiB of log-like files (40 files, with plugin subtrees): the utility's
// time, its throughput against zlib's deflate of the same files in this process (goal: at least
// 0.8 of it), and its peak memory above that of collecting a 1 KiB directory (goal < 16 MiB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Set as ORVIX_ACCESS_TOKEN in the child's environment just before collect-logs is executed.
constexpr char kToken[] = "collect-logs-bench-access-token-0123456789abcdef";

// Lines as the agent and plugins write them: a time, a level, a message and a few fields.
void WriteLogFile(const std::string& path, size_t bytes, std::mt19937& rng) {
  static const char* kWords[] = {"plugin",   "instance", "started", "health", "check",
                                 "message",  "sent",     "upload",  "retry",  "configuration",
                                 "received", "revision", "status",  "ok",     "failed"};
  static const char* kLevels[] = {"info", "debug", "warning", "error"};
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path);
  std::string line;
  size_t written = 0;
  // The start time only grows: each line adds 0 to 4999 to it, so timestamps never go backwards
  // within a file.
  uint64_t t = 1700000000000;
  // Writing stops once at least `bytes` are out, so the last line overshoots and a file ends
  // slightly larger than asked.
  while (written < bytes) {
    t += rng() % 5000;
    line = "time=\"" + std::to_string(t) + "\" level=" + kLevels[rng() % 4] + " msg=\"";
    // Each message has 3 to 8 words.
    for (int w = 0, n = 3 + rng() % 6; w < n; ++w) line += std::string(kWords[rng() % 15]) + " ";
    line += "\" plugin_id=acme.p" + std::to_string(rng() % 8) +
            " attempt=" + std::to_string(rng() % 10) + " id=" + std::to_string(rng()) + "\n";
    out << line;
    written += line.size();
  }
}

// zlib's deflate of the files, read in the same pieces; the output is dropped.
double DeflateSeconds(const std::vector<std::string>& files) {
  const auto t0 = Clock::now();
  std::vector<unsigned char> in(64 << 10), out(64 << 10);
  for (const auto& f : files) {
    z_stream z{};
    // A window of -15 gives raw deflate with no zlib header or trailer; level and strategy are
    // zlib's defaults.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    int fd = ::open(f.c_str(), O_RDONLY);
    ssize_t n;
    // The CRC-32 of the input is computed too and then dropped, so this side also pays for a
    // checksum pass.
    uLong crc = crc32(0, nullptr, 0);
    while ((n = ::read(fd, in.data(), in.size())) > 0) {
      crc = crc32(crc, in.data(), static_cast<uInt>(n));
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      // When deflate fills the whole output buffer, more output may be pending, so it is called
      // again until some space is left.
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_NO_FLUSH);
      } while (z.avail_out == 0);
    }
    // Z_FINISH is repeated, reusing the buffer each time, until the stream reports Z_STREAM_END.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
    } while (deflate(&z, Z_FINISH) != Z_STREAM_END);
    deflateEnd(&z);
    ::close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// `seconds` is wall time including fork and exec, and `maxrss_kib` is the child's peak. `code` is
// -1 when the child did not exit normally.
struct Run {
  double seconds = 0;
  long maxrss_kib = 0;
  int code = -1;
};

Run CollectLogs(const std::string& work, const std::string& logs) {
  Run r;
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  // The child's output goes to /dev/null so it does not mix with the report. Exit code 127 means
  // execl failed.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("ORVIX_ACCESS_TOKEN", kToken, 1);
    ::execl(ORVIXCLIENT_UTIL_BIN, "orvixclient-util", "collect-logs", "-work-dir", work.c_str(),
            "-log-dir", logs.c_str(), "-log-level", "error", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.maxrss_kib = usage.ru_maxrss;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvix-collect-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::mt19937 rng(7);
  std::vector<std::string> files;
  // 200 MiB spread over 40 files gives 5 MiB a file.
  constexpr size_t kTotal = size_t{200} << 20;
  for (int i = 0; i < 40; ++i) {
    // The first 8 files sit at the top level and the rest go in plugin subtrees. For example, i=13
    // gives plugins/acme.p1/i1/plugin13.log.
    std::string rel = i < 8 ? "orvixclient" + std::to_string(i) + ".log"
                            : "plugins/acme.p" + std::to_string(i % 4) + "/i" +
                                  std::to_string(i % 3) + "/plugin" + std::to_string(i) + ".log";
    files.push_back(dir + "/logs/" + rel);
    WriteLogFile(files.back(), kTotal / 40, rng);
  }
  // This 1 KiB directory gives the utility's fixed memory cost, which is subtracted from the big
  // run's peak.
  WriteLogFile(dir + "/small/orvixclient.log", 1024, rng);
  fs::create_directories(dir + "/w");

  // Each measured twice, in turns, the better of each kept: the page cache is warm for both.
  double zlib = 1e9, util = 1e9;
  Run big, small;
  for (int round = 0; round < 2; ++round) {
    zlib = std::min(zlib, DeflateSeconds(files));
    Run r = CollectLogs(dir + "/w", dir + "/logs");
    if (r.code != 0) {
      std::fprintf(stderr, "collect_logs_bench: collect-logs exited with %d\n", r.code);
      return 1;
    }
    if (r.seconds < util) util = r.seconds;
    // Time keeps the best round, but memory keeps the worst, so the reported peak is not
    // understated.
    big.maxrss_kib = std::max(big.maxrss_kib, r.maxrss_kib);
    // The outbox is emptied so the second round starts from the same state as the first.
    for (const auto& e : fs::directory_iterator(dir + "/w/outbox")) fs::remove(e.path());
  }
  small = CollectLogs(dir + "/w", dir + "/small");
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  // The ratio is zlib time over utility time. For example, zlib 2.0 s and collect-logs 2.5 s give
  // 0.80, just at the goal.
  std::printf(
      "collect-logs of %.0f MiB in 40 files: %.2f s (%.0f MiB/s); zlib deflate of the same: "
      "%.2f s (%.0f MiB/s); throughput ratio %.2f (goal >= 0.8)\n"
      "peak RSS %.1f MiB, on a 1 KiB directory %.1f MiB: %.1f MiB more (goal < 16)\n",
      mib, util, mib / util, zlib, mib / zlib, zlib / util,
      static_cast<double>(big.maxrss_kib) / 1024, static_cast<double>(small.maxrss_kib) / 1024,
      static_cast<double>(big.maxrss_kib - small.maxrss_kib) / 1024);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
