#include "plugincert/handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "core/command.h"
#include "log/capture.h"

namespace orvix::plugincert {
namespace {

using std::chrono::seconds;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  core::UniqueFd read;
  core::UniqueFd write;
};

// Everything readable now, without blocking; `eof` tells whether the writer has gone.
std::string Drain(int fd, bool* eof = nullptr) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (eof != nullptr) *eof = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (eof != nullptr) *eof = false;
  return out;
}

CertificateHandOver::Issuer FixedIssuer(CertificateData data) {
  return [data](std::string_view, std::string_view) { return data; };
}

TEST(HandOverTest, JsonLineKeepsTheKeyOrderAndDecodesBack) {
  const CertificateData data{.ca_public = "-----BEGIN CERTIFICATE-----\nQ0E=\n",
                             .client_public = "pub \"quoted\"",
                             .client_private = "key\\"};
  const std::string line = EncodeCertificateData(data);
  EXPECT_EQ(line,
            "{\"CaPublic\":\"-----BEGIN CERTIFICATE-----\\nQ0E=\\n\","
            "\"ClientPublic\":\"pub \\\"quoted\\\"\",\"ClientPrivate\":\"key\\\\\"}\n");
  auto back = DecodeCertificateData(line);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, data);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {"", "invalid certificate hand-over: not a JSON object"},
      {"[1]", "invalid certificate hand-over: not a JSON object"},
      {"{\"CaPublic\":1}", "invalid certificate hand-over: CaPublic is not a string"},
  };
  for (const auto& c : bad) {
    auto r = DecodeCertificateData(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(HandOverTest, WritesTheIssuedCertificatesAndKeepsStdinOpen) {
  log::LogCapture logs;
  Pipe pipe;
  CertificateHandOver handover("acme.plugin", "i1", std::move(pipe.write));
  ASSERT_TRUE(handover.Start(base::Context::Background()).ok());
  EXPECT_TRUE(handover.open());

  bool eof = true;
  const std::string line = Drain(pipe.read.get(), &eof);
  EXPECT_FALSE(eof);  // stdin stays open for the life of the process
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto data = DecodeCertificateData(line);
  ASSERT_TRUE(data.has_value());
  auto pair = CreateTLSCertificateFromPem(data->client_public, data->client_private);
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(pair->leaf.Info().subject.common_name, "acme.plugin");
  EXPECT_EQ(pair->leaf.Info().subject.serial_number, "i1");
  EXPECT_EQ(data->ca_public, CaCertificateSingleton()->ca_pub_cert_pem);
  EXPECT_TRUE(logs.Contains("msg=\"Certificates were received by the plugin\""));
  EXPECT_TRUE(logs.Contains("plugin_id=acme.plugin"));
  EXPECT_TRUE(logs.Contains("instance_id=i1"));

  handover.Close();
  Drain(pipe.read.get(), &eof);
  EXPECT_TRUE(eof);
}

TEST(HandOverTest, UnreadFullPipeTimesOutAfter57SecondsAndClosesStdin) {
  base::FakeClock clock;
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  CertificateHandOver handover(
      "acme.plugin", "i1", std::move(pipe.write),
      FixedIssuer({.ca_public = std::string(64 * 1024, 'c'), .client_public = "p"}));
  auto done = std::async(std::launch::async,
                         [&] { return handover.Start(base::Context::Background(clock)); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the 57-second deadline
  clock.Advance(seconds(56));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(seconds(1));
  base::Status status = done.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "timeout for passing certificates expired");
  EXPECT_FALSE(handover.open());
  bool eof = false;
  EXPECT_EQ(Drain(pipe.read.get(), &eof).size(), 4096u);
  EXPECT_TRUE(eof);
}

TEST(HandOverTest, ChildThatClosedStdinGivesEpipeWithoutSigpipe) {
  log::LogCapture logs;
  Pipe pipe;
  pipe.read.Reset();
  CertificateHandOver handover("acme.plugin", "i1", std::move(pipe.write),
                               FixedIssuer({.ca_public = "ca"}));
  base::Status status = handover.Start(base::Context::Background());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "write to the plugin's standard input: broken pipe");
  EXPECT_EQ(status.error().Errno(), EPIPE);
  EXPECT_TRUE(logs.Contains("level=warning msg=\"Failed to pass certificates to the plugin\""));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(HandOverTest, IssuerFailureIsReturnedAndNothingIsWritten) {
  log::LogCapture logs;
  Pipe pipe;
  const base::Error boom("generate CA certificates: failed to generate ca private key, x");
  CertificateHandOver handover(
      "acme.plugin", "i1", std::move(pipe.write),
      [&](std::string_view, std::string_view) -> base::Result<CertificateData> { return boom; });
  base::Status status = handover.Start(base::Context::Background());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(boom));
  EXPECT_TRUE(logs.Contains("level=error msg=\"Failed to generate plugin's TLS certificate\""));
  EXPECT_TRUE(logs.Contains("instance_id=i1"));
  EXPECT_EQ(Drain(pipe.read.get()), "");
}

TEST(HandOverTest, EndedContextAbandonsTheHandOver) {
  Pipe pipe;
  CertificateHandOver handover("acme.plugin", "i1", std::move(pipe.write),
                               FixedIssuer({.ca_public = "ca"}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status status = handover.Start(ctx);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "context canceled");
  EXPECT_FALSE(handover.open());
}

TEST(ReadCertificateDataTest, ReadsTheLineInPieces) {
  Pipe pipe;
  const CertificateData data{.ca_public = "ca", .client_public = "pub", .client_private = "key"};
  const std::string line = EncodeCertificateData(data);
  std::thread writer([&] {
    ASSERT_EQ(::write(pipe.write.get(), line.data(), 10), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(pipe.write.get(), line.data() + 10, line.size() - 10),
              static_cast<ssize_t>(line.size() - 10));
  });
  auto got = ReadCertificateData(base::Context::Background(), pipe.read.get());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, data);
}

TEST(ReadCertificateDataTest, Failures) {
  {
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write.get(), "{\"CaPublic\"", 11), 11);
    pipe.write.Reset();
    auto got = ReadCertificateData(base::Context::Background(), pipe.read.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "standard input closed before the certificates arrived");
  }
  {
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write.get(), "nonsense\n", 9), 9);
    auto got = ReadCertificateData(base::Context::Background(), pipe.read.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "invalid certificate hand-over: not a JSON object");
  }
  {
    Pipe pipe;
    std::thread writer([fd = pipe.write.get()] {
      const std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; sent <= kMaxHandOverBytes; sent += chunk.size()) {
        if (core::WriteNoSigpipe(fd, chunk.data(), chunk.size()) < 0) return;
      }
    });
    auto got = ReadCertificateData(base::Context::Background(), pipe.read.get());
    pipe.read.Reset();
    writer.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "certificate hand-over longer than 1048576 bytes");
  }
  {
    base::FakeClock clock;
    Pipe pipe;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock), kHandOverTimeout);
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return ReadCertificateData(ctx, pipe.read.get()); });
    clock.Advance(kHandOverTimeout);
    auto got = done.get();
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "timeout waiting for certificates on standard input");
  }
}

}  // namespace
}  // namespace orvix::plugincert
