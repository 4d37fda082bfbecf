#include "plugincert/handover.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/strings.h"
#include "core/command.h"
#include "log/logger.h"

namespace orvix::plugincert {
namespace {

// An eventfd that becomes readable when the context ends, so one poll waits for a descriptor
// and the context together.
class ContextFd {
 public:
  explicit ContextFd(const base::Context& ctx)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(ctx.token(), [fd = fd_.get()] {
          if (fd < 0) return;
          uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        }) {}
  int get() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
  std::stop_callback<std::function<void()>> on_stop_;
};

enum class Ready { kFd, kContextEnded };

// Waits until `fd` reports `events` (or an error or hang-up) or the context ends.
base::Result<Ready> WaitFd(int fd, short events, const ContextFd& ctx_fd) {
  if (ctx_fd.get() < 0) return base::Error::FromErrno(ENOMEM, "eventfd");
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {ctx_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "poll");
    }
    if (fds[1].revents != 0) return Ready::kContextEnded;
    if (fds[0].revents != 0) return Ready::kFd;
  }
}

// Restores a descriptor's status flags on the way out, unless it was closed meanwhile (its
// number may belong to another file by then).
class FlagsGuard {
 public:
  explicit FlagsGuard(const core::UniqueFd& fd) : fd_(fd), flags_(::fcntl(fd.get(), F_GETFL)) {}
  ~FlagsGuard() {
    if (fd_.valid() && flags_ >= 0) ::fcntl(fd_.get(), F_SETFL, flags_);
  }
  int flags() const { return flags_; }

 private:
  const core::UniqueFd& fd_;
  int flags_;
};

}  // namespace

std::string EncodeCertificateData(const CertificateData& data) {
  nlohmann::ordered_json j;
  j["CaPublic"] = data.ca_public;
  j["ClientPublic"] = data.client_public;
  j["ClientPrivate"] = data.client_private;
  return j.dump() + "\n";
}

base::Result<CertificateData> DecodeCertificateData(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid certificate hand-over: not a JSON object");
  if (!j.is_object()) return base::Error("invalid certificate hand-over: not a JSON object");
  CertificateData data;
  for (auto [key, field] :
       {std::pair{"CaPublic", &data.ca_public}, std::pair{"ClientPublic", &data.client_public},
        std::pair{"ClientPrivate", &data.client_private}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Errorf("invalid certificate hand-over: %s is not a string", key);
    }
    *field = it->get<std::string>();
  }
  return data;
}

CertificateHandOver::CertificateHandOver(std::string plugin_id, std::string instance_id,
                                         core::UniqueFd child_stdin, Issuer issuer,
                                         base::Duration timeout)
    : plugin_id_(std::move(plugin_id)),
      instance_id_(std::move(instance_id)),
      stdin_(std::move(child_stdin)),
      issuer_(std::move(issuer)),
      timeout_(timeout) {
  if (!issuer_) {
    issuer_ = [](std::string_view plugin, std::string_view instance) {
      return GeneratePluginCertificate(plugin, instance);
    };
  }
}

base::Status CertificateHandOver::Start(const base::Context& ctx) {
  auto logger =
      log::Logger()->WithField("plugin_id", plugin_id_).WithField("instance_id", instance_id_);
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::CancelOnExit release(cancel);
  // Ends the hand-over: the child reads end of file instead of waiting for the rest.
  auto abandon = [&]() -> base::Error {
    stdin_.Reset();
    if (ctx.Done()) return ctx.Err().error();
    return base::Error("timeout for passing certificates expired");
  };

  auto data = issuer_(plugin_id_, instance_id_);
  if (!data) {
    logger.WithError(data.error()).Error("Failed to generate plugin's TLS certificate");
    return data.error();
  }
  if (deadline_ctx.Done()) return abandon();
  if (!stdin_) return base::Error("write to the plugin's standard input: file already closed");

  const std::string line = EncodeCertificateData(*data);
  FlagsGuard flags(stdin_);
  if (flags.flags() >= 0) ::fcntl(stdin_.get(), F_SETFL, flags.flags() | O_NONBLOCK);
  ContextFd ctx_fd(deadline_ctx);
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = core::WriteNoSigpipe(stdin_.get(), line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      auto ready = WaitFd(stdin_.get(), POLLOUT, ctx_fd);
      if (ready && *ready == Ready::kFd) continue;
      if (ready) return abandon();
      logger.WithError(ready.error()).Warn("Failed to pass certificates to the plugin");
      return ready.error();
    }
    auto err = base::Error::FromErrno(n < 0 ? errno : EIO, "write to the plugin's standard input");
    logger.WithError(err).Warn("Failed to pass certificates to the plugin");
    return err;
  }
  logger.Debug("Certificates were received by the plugin");
  return {};
}

base::Result<CertificateData> ReadCertificateData(const base::Context& ctx, int fd) {
  ContextFd ctx_fd(ctx);
  std::string line;
  char buf[4096];
  while (true) {
    ORVIX_ASSIGN_OR_RETURN(Ready ready, WaitFd(fd, POLLIN, ctx_fd));
    if (ready == Ready::kContextEnded) {
      return base::Error("timeout waiting for certificates on standard input");
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error::FromErrno(errno, "read standard input");
    }
    if (n == 0) return base::Error("standard input closed before the certificates arrived");
    std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t eol = chunk.find('\n');
    line.append(chunk.substr(0, eol));
    if (line.size() > kMaxHandOverBytes) {
      return base::Errorf("certificate hand-over longer than %d bytes", kMaxHandOverBytes);
    }
    if (eol != std::string_view::npos) return DecodeCertificateData(line);
  }
}

}  // namespace orvix::plugincert
