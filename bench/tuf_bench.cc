// Package download from orvix-devcloud's signed repository on loopback. On two cores the
// sender and the receiver (which hashes each piece as it writes it) share the machine, so
// wall-clock throughput measures the scheduler more than the client: the goal is on the CPU time
// the downloading process spends per GiB (getrusage; the server runs in another process). Verified
// download (metadata refresh, streamed hashing, written to disk) against a plain HTTP download into
// a file plus SHA-256 alone of the same bytes, all in the same run. Goals: CPU ratio <= 1.15, peak
// memory growth < 8 MiB. The throughputs and the time of one full metadata refresh are printed
// beside them.
//   tuf_bench [--size-mib=256] [--rounds=4]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "background.h"
#include "core/command.h"
#include "core/files.h"
#include "http/client.h"
#include "log/logger.h"
#include "tuf/repository.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kArtifact[] = "acme.bench/1.0.0/package.bin";

int64_t StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// Starts a new peak for VmHWM.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool Run(const std::vector<std::string>& args) {
  orvix::core::Command cmd(ORVIX_DEVCLOUD_BIN, args);
  auto p = cmd.Start();
  if (!p) return false;
  auto s = (*p)->Wait();
  return s && s->Success();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU time of this process (all its threads) so far, in seconds.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Wall-clock and CPU time of one run; the best of each is kept.
struct Cost {
  Clock::duration wall = Clock::duration::max();
  double cpu = 1e300;
  void Keep(Clock::duration w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int size_mib = 256;
  int rounds = 4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size-mib=", 0) == 0) size_mib = std::stoi(a.substr(11));
    if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
  }
  orvix::log::Logger()->SetLevel(orvix::log::Level::kError);
  char tmpl[] = "/tmp/orvix-tuf-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string package = dir + "/in/" + kArtifact;
  std::filesystem::create_directories(std::filesystem::path(package).parent_path());
  {
    std::ofstream out(package, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int m = 0; m < size_mib; ++m) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
    }
  }
  if (!Run({"tuf", "publish", "-in", dir + "/in", "-out", dir + "/repo", "-keys", dir + "/keys"})) {
    std::fprintf(stderr, "tuf_bench: publishing failed\n");
    return 1;
  }
  auto root = orvix::core::ReadFile(dir + "/keys/root.json");
  const std::string sha256 = orvix::core::Sha256OfFile(package)->sha256;

  int status = 0;
  {
    orvix::bench::Background cloud;
    if (!cloud.Start(ORVIX_DEVCLOUD_BIN,
                     {"-access-token", "tuf-bench", "-tuf-repo", dir + "/repo"})) {
      return 1;
    }
    const std::string base = orvix::bench::DevCloudTufBase(cloud, "tuf_bench");
    if (base.empty()) return 1;
    auto client = orvix::http::NewCurlClient({.proxy = ""});
    auto ctx = orvix::base::Context::Background();
    auto downloader =
        orvix::tuf::NewDownloader(ctx, client.get(), std::chrono::minutes(10), base, *root);
    const std::string plain_url = base + "/targets/acme.bench/1.0.0/" + sha256 + ".package.bin";
    const std::string target = dir + "/out.bin";

    // Each download writes a file of its own after a sync, in alternating order, so that neither
    // pays for the other's dirty pages.
    Cost plain_cost, tuf_cost, hash_cost;
    auto plain = [&]() -> bool {
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
      orvix::http::Request req{.url = plain_url};
      req.body_sink = [fd](std::string_view chunk) -> orvix::base::Status {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          return orvix::base::Error("short write");
        }
        return {};
      };
      const auto t0 = Clock::now();
      const double c0 = CpuSeconds();
      auto res = client->Do(ctx, req);
      ::close(fd);
      plain_cost.Keep(Clock::now() - t0, CpuSeconds() - c0);
      return res && res->status == 200;
    };
    int64_t growth_kib = 0;
    auto verified = [&]() -> bool {
      ResetPeak();
      const int64_t before = StatusKiB("VmRSS:");
      const auto t0 = Clock::now();
      const double c0 = CpuSeconds();
      auto s = (*downloader)->DownloadResource({.Target = target, .Artifact = kArtifact}, dir);
      tuf_cost.Keep(Clock::now() - t0, CpuSeconds() - c0);
      growth_kib = std::max(growth_kib, StatusKiB("VmHWM:") - before);
      if (!s) std::fprintf(stderr, "tuf_bench: %s\n", s.error().Text().c_str());
      return s.ok();
    };
    for (int r = 0; r < 2 * rounds && status == 0; ++r) {
      const bool verified_turn = (r % 2 == 0) == (r / 2 % 2 == 0);
      ::sync();
      const bool ok = verified_turn ? verified() : plain();
      std::filesystem::remove(target);
      if (!ok) status = 1;
    }
    Clock::duration best_refresh = Clock::duration::max();
    for (int r = 0; r < 5 && status == 0; ++r) {
      const auto t0 = Clock::now();
      auto len = (*downloader)->ContentLength({.Artifact = kArtifact});
      best_refresh = std::min(best_refresh, Clock::now() - t0);
      if (!len) status = 1;
    }
    // SHA-256 alone of the same amount of bytes: the least any verified download must spend.
    {
      const std::string block(1 << 20, 'h');
      for (int r = 0; r < 3; ++r) {
        orvix::core::Sha256 hasher;
        const auto t0 = Clock::now();
        const double c0 = CpuSeconds();
        for (int m = 0; m < size_mib; ++m) hasher.Update(block);
        (void)hasher.Hex();
        hash_cost.Keep(Clock::now() - t0, CpuSeconds() - c0);
      }
    }
    if (status == 0) {
      const double mib = size_mib;
      const double gib = mib / 1024;
      std::printf(
          "CPU per GiB: verified download %.2f s, plain HTTP %.2f s, SHA-256 alone %.2f s; "
          "verified / (plain + SHA-256) = %.2f (goal <= 1.15)\n",
          tuf_cost.cpu / gib, plain_cost.cpu / gib, hash_cost.cpu / gib,
          tuf_cost.cpu / (plain_cost.cpu + hash_cost.cpu));
      std::printf(
          "throughput of %d MiB: verified %.0f MiB/s, plain HTTP %.0f MiB/s, SHA-256 alone "
          "%.0f MiB/s\n"
          "peak memory growth during the verified download: %.1f MiB (goal < 8)\n"
          "one full metadata refresh: %.1f ms\n",
          size_mib, mib / Seconds(tuf_cost.wall), mib / Seconds(plain_cost.wall),
          mib / Seconds(hash_cost.wall), static_cast<double>(growth_kib) / 1024,
          Seconds(best_refresh) * 1000);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
