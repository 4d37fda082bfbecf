// Package download from orvix-devcloud's signed repository on loopback: the throughput of the
// agent's verified download (metadata refresh, streamed hashing, written to disk) as a ratio to
// a plain HTTP download of the same file into a file in the same run, the peak memory growth
// during the verified download, and the time of one full metadata refresh.
// Goals: ratio >= 0.85, growth < 8 MiB. Also printed: the throughput of SHA-256 alone, the bound
// of any verified download, and the ratio against the slower of that and plain HTTP.
//   tuf_bench [--size-mib=256] [--rounds=4]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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
    const std::string line = cloud.FirstLine();
    const auto at = line.find(" tuf=");
    if (at == std::string::npos) {
      std::fprintf(stderr, "tuf_bench: orvix-devcloud did not start: %s\n", line.c_str());
      return 1;
    }
    const std::string base = line.substr(at + 5);
    auto client = orvix::http::NewCurlClient({.proxy = ""});
    auto ctx = orvix::base::Context::Background();
    auto downloader =
        orvix::tuf::NewDownloader(ctx, client.get(), std::chrono::minutes(10), base, *root);
    const std::string plain_url = base + "/targets/acme.bench/1.0.0/" + sha256 + ".package.bin";
    const std::string target = dir + "/out.bin";

    // Each download writes a file of its own after a sync, in alternating order, so that neither
    // pays for the other's dirty pages.
    auto plain = [&]() -> std::optional<Clock::duration> {
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
      orvix::http::Request req{.url = plain_url};
      req.body_sink = [fd](std::string_view chunk) -> orvix::base::Status {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          return orvix::base::Error("short write");
        }
        return {};
      };
      const auto t0 = Clock::now();
      auto res = client->Do(ctx, req);
      const auto took = Clock::now() - t0;
      ::close(fd);
      if (!res || res->status != 200) return std::nullopt;
      return took;
    };
    int64_t growth_kib = 0;
    auto verified = [&]() -> std::optional<Clock::duration> {
      ResetPeak();
      const int64_t before = StatusKiB("VmRSS:");
      const auto t0 = Clock::now();
      auto s = (*downloader)->DownloadResource({.Target = target, .Artifact = kArtifact});
      const auto took = Clock::now() - t0;
      growth_kib = std::max(growth_kib, StatusKiB("VmHWM:") - before);
      if (!s) {
        std::fprintf(stderr, "tuf_bench: %s\n", s.error().Text().c_str());
        return std::nullopt;
      }
      return took;
    };
    Clock::duration best_plain = Clock::duration::max(), best_tuf = best_plain;
    for (int r = 0; r < 2 * rounds && status == 0; ++r) {
      const bool verified_turn = (r % 2 == 0) == (r / 2 % 2 == 0);
      ::sync();
      auto took = verified_turn ? verified() : plain();
      std::filesystem::remove(target);
      if (!took) {
        status = 1;
      } else {
        auto& best = verified_turn ? best_tuf : best_plain;
        best = std::min(best, *took);
      }
    }
    Clock::duration best_refresh = Clock::duration::max();
    for (int r = 0; r < 5 && status == 0; ++r) {
      const auto t0 = Clock::now();
      auto len = (*downloader)->ContentLength({.Artifact = kArtifact});
      best_refresh = std::min(best_refresh, Clock::now() - t0);
      if (!len) status = 1;
    }
    // The verified download can be no faster than SHA-256 on one core, whatever the network.
    Clock::duration best_hash = Clock::duration::max();
    {
      const std::string block(1 << 20, 'h');
      for (int r = 0; r < 3; ++r) {
        orvix::core::Sha256 hasher;
        const auto t0 = Clock::now();
        for (int m = 0; m < size_mib; ++m) hasher.Update(block);
        (void)hasher.Hex();
        best_hash = std::min(best_hash, Clock::now() - t0);
      }
    }
    if (status == 0) {
      const double mib = size_mib;
      std::printf(
          "SHA-256 alone on one core: %.0f MiB/s; verified download against the slower of "
          "plain HTTP and SHA-256: ratio %.2f\n",
          mib / Seconds(best_hash), Seconds(std::max(best_plain, best_hash)) / Seconds(best_tuf));
      std::printf(
          "verified download of %d MiB: %.0f MiB/s, plain HTTP %.0f MiB/s, ratio %.2f "
          "(goal >= 0.85)\n"
          "peak memory growth during the verified download: %.1f MiB (goal < 8)\n"
          "one full metadata refresh: %.1f ms\n",
          size_mib, mib / Seconds(best_tuf), mib / Seconds(best_plain),
          Seconds(best_plain) / Seconds(best_tuf), static_cast<double>(growth_kib) / 1024,
          Seconds(best_refresh) * 1000);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
