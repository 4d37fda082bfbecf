// Upload throughput of the Sluice client to orvix-devcloud on loopback, against a minimal gRPC
// client stream of the same bytes measured in the same run, and the agent's peak memory growth
// while it uploads a large file. Prints one line per case with the ratio (goals: throughput
// ratio >= 0.8, file upload memory growth < 8 MiB).
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "proc_stats.h"
#include "registered_channel.h"
#include "base/uuid.h"
#include "core/command.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "sluice/client.h"
#include "sluice/messages.h"
#include "vellum/headers.h"

namespace {

namespace pb = ::quorvane::sluice::internal;
using Clock = std::chrono::steady_clock;
// 1 MiB is both the size of each raw request's chunk and the unit of the printed MiB/s.
constexpr size_t kMiB = 1 << 20;
// The same token goes to devcloud as -access-token and to RegisteredChannel, so the registration
// matches what the server expects.
constexpr char kToken[] = "sluice-bench-access-token";
// The devcloud program, until the end of the run.
struct DevCloud {
  orvix::bench::Background program;
  int port = 0;
  std::string dir;

  // Creates a fresh temporary directory, starts devcloud recording its calls there, and parses the
  // gRPC port from the first line the program prints. Returns false if the program does not start
  // or that line does not match the format.
  bool Start() {
    char tmpl[] = "/tmp/orvix-sluice-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!program.Start(ORVIX_DEVCLOUD_BIN,
                       {"-access-token", kToken, "-record", dir + "/calls.jsonl"})) {
      return false;
    }
    return std::sscanf(program.FirstLine().c_str(), "orvix-devcloud listening grpc=127.0.0.1:%d",
                       &port) == 1;
  }
  // Stops the program and then removes the directory, ignoring errors. The master file and the
  // outbox links inside it go with it.
  ~DevCloud() {
    program.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One counter shared by RawUpload and Message, so every raw stream and every agent message carries
// a distinct Sluice message ID.
int64_t next_id = 1'000'000;

// The minimal client: one stream, the bytes in 1 MiB requests, nothing else.
bool RawUpload(pb::SluiceService::Stub& stub, const std::string& head, std::string_view body,
               int fd, int64_t file_size) {
  // The message ID and offset 0 travel as metadata, and the data itself goes in the stream's
  // requests.
  grpc::ClientContext ctx;
  ctx.AddMetadata("qv-sluice-message-id", std::to_string(next_id++));
  ctx.AddMetadata("qv-sluice-message-offset", "0");
  pb::SendMessageResponse resp;
  auto writer = stub.SendMessage(&ctx, &resp);
  pb::SendMessageRequest req;
  // A negative fd means the upload is in memory: head and body are joined, then cut into 1 MiB
  // requests. A 64 MiB body behind a short head makes 65 requests, the last holding only the
  // head's overflow.
  if (fd < 0) {
    std::string all = head;
    all.append(body);
    for (size_t off = 0; off < all.size(); off += kMiB) {
      req.set_data(all.substr(off, kMiB));
      if (!writer->Write(req)) break;
    }
  } else {
    // Reads the file 1 MiB at a time with pread and prepends head to the first piece only. A
    // failed or empty read ends the loop, and the stream is still finished.
    std::string buf(kMiB, '\0');
    for (int64_t off = 0; off < file_size;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      std::string data = off == 0 ? head + buf.substr(0, static_cast<size_t>(n))
                                  : buf.substr(0, static_cast<size_t>(n));
      req.set_data(std::move(data));
      if (!writer->Write(req)) break;
      off += n;
    }
  }
  writer->WritesDone();
  // Finish's status alone decides the result, including when a failed Write ended the loop early.
  return writer->Finish().ok();
}

// An empty path gives an in-memory "notify-plugins-health" message. A path gives an
// "orvixclient-logs" message whose content path names the file. Every message gets a new random
// UUID and the next Sluice ID.
orvix::vellum::VellumMessage Message(std::string payload, const std::string& path = "") {
  orvix::vellum::VellumMessage m;
  orvix::sluice::AppendDefaultHeaders(m.Headers,
                                      path.empty() ? "notify-plugins-health" : "orvixclient-logs");
  m.Headers.AppendValue(orvix::vellum::kMessageID,
                        orvix::base::UUIDString(*orvix::base::NewRandomUUID()));
  m.Headers.AppendValue(orvix::vellum::kSluiceMessageID, std::to_string(next_id++));
  if (!path.empty()) m.Headers.AppendValue(orvix::vellum::kContentPath, path);
  m.Message = orvix::vellum::Payload(std::move(payload));
  return m;
}

double MiBps(size_t bytes, Clock::duration d) {
  // For example, 40 MiB moved in 0.5 s gives 80 MiB/s.
  return static_cast<double>(bytes) / kMiB / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  // Quiet: the upload path logs at debug level.
  orvix::log::Logger()->SetLevel(orvix::log::Level::kError);
  DevCloud cloud;
  if (!cloud.Start()) {
    std::fprintf(stderr, "sluice_bench: orvix-devcloud did not start\n");
    return 1;
  }
  auto channel = orvix::bench::RegisteredChannel(cloud.port, kToken);
  if (!channel) return 1;
  auto stub = pb::SluiceService::NewStub(channel);
  auto client =
      orvix::sluice::Client::NewClient(orvix::sluice::NewGRPCSluice(channel), {}, nullptr);
  if (!client) return 1;
  auto ctx = orvix::base::Context::Background();
  int status = 0;

  // Forty rounds of 1 MiB and three of 64 MiB. In each round both sides move the same bytes.
  for (auto [size, reps] : {std::pair<size_t, int>{kMiB, 40}, {64 * kMiB, 3}}) {
    std::string payload(size, 'm');
    Clock::duration raw{}, agent{};
    size_t bytes = 0;
    for (int i = 0; i < reps; ++i) {
      auto m = Message(payload);
      orvix::vellum::VellumHeaders h = m.Headers;
      // Built from a copy of the headers with an empty payload and the real size, so the raw
      // stream opens with the Sluice header for this message.
      const std::string head = orvix::sluice::ConvertToSluiceMessage(h, orvix::vellum::Payload(),
                                                                     static_cast<int64_t>(size));
      auto t0 = Clock::now();
      // Raw and agent uploads run back to back in each round. A failure on either side sets status
      // to 1, but timing goes on.
      if (!RawUpload(*stub, head, payload, -1, 0)) status = 1;
      auto t1 = Clock::now();
      if (!(*client)->SendMessage(ctx, Message(payload))) status = 1;
      auto t2 = Clock::now();
      raw += t1 - t0;
      agent += t2 - t1;
      bytes += size;
    }
    std::printf(
        "sluice message %3zu MiB: agent %.0f MiB/s, raw stream %.0f MiB/s, ratio %.2f "
        "(goal >= 0.8)\n",
        size / kMiB, MiBps(bytes, agent), MiBps(bytes, raw),
        std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(agent).count());
  }

  // A 256 MiB file: written once, linked into the outbox before each upload (the client removes
  // the outbox name when it is done).
  const std::string master = cloud.dir + "/master.bin";
  {
    std::ofstream out(master, std::ios::binary);
    std::string block(kMiB, 'f');
    // 256 blocks of 1 MiB, which matches file_size below.
    for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(kMiB));
  }
  const int64_t file_size = 256 * static_cast<int64_t>(kMiB);
  Clock::duration raw{}, agent{};
  int64_t growth_kib = 0;
  for (int i = 0; i < 2; ++i) {
    int fd = ::open(master.c_str(), O_RDONLY | O_CLOEXEC);
    auto m = Message("", master);
    orvix::vellum::VellumHeaders h = m.Headers;
    std::string head =
        orvix::sluice::ConvertToSluiceMessage(h, orvix::vellum::Payload(), file_size);
    auto t0 = Clock::now();
    if (!RawUpload(*stub, head, {}, fd, file_size)) status = 1;
    auto t1 = Clock::now();
    ::close(fd);

    const std::string outbox = cloud.dir + "/outbox-" + std::to_string(i) + ".bin";
    // The hard link gives the client its own name to remove, which leaves master in place for the
    // next round without copying 256 MiB.
    std::filesystem::create_hard_link(master, outbox);
    // Reset the peak so the growth is this upload's own.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    int64_t rss_before = orvix::bench::ProcValue("self", "VmRSS");
    auto t2 = Clock::now();
    if (!(*client)->SendFile(ctx, Message("", outbox))) status = 1;
    auto t3 = Clock::now();
    // Peak VmHWM since the reset, minus VmRSS before the upload, gives this upload's growth in
    // KiB. The larger of the two rounds is kept.
    growth_kib = std::max(growth_kib, orvix::bench::ProcValue("self", "VmHWM") - rss_before);
    raw += t1 - t0;
    agent += t3 - t2;
  }
  std::printf(
      "sluice file 256 MiB: agent %.0f MiB/s, raw stream %.0f MiB/s, ratio %.2f "
      "(goal >= 0.8); peak memory growth %.1f MiB (goal < 8)\n",
      MiBps(2 * 256 * kMiB, agent), MiBps(2 * 256 * kMiB, raw),
      std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(agent).count(),
      static_cast<double>(growth_kib) / 1024);
  // Only failed uploads set a nonzero exit code. Missing a throughput or memory goal leaves it at
  // 0.
  return status;
}
