// The agent's client status: short texts such as "jwt_expired" that components set while a
// condition lasts and clear when it is over. The status service reports them to the cloud;
// components see it only through this interface.
#ifndef ORVIX_BASE_CLIENT_STATUS_H_
#define ORVIX_BASE_CLIENT_STATUS_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::base {

inline constexpr std::string_view kStatusJWTExpired = "jwt_expired";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusUpdating = "updating";
inline constexpr std::string_view kStatusUpdateFailed = "update_failed";
inline constexpr std::string_view kStatusRestarting = "restarting";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusOK = "ok";

class ClientStatusSetter {
 public:
  virtual ~ClientStatusSetter() = default;
  virtual void SetStatus(std::string_view status) = 0;
  virtual void ClearStatus(std::string_view status) = 0;
};

// For programs and phases without a status service.
class NullClientStatusSetter final : public ClientStatusSetter {
 public:
  void SetStatus(std::string_view) override {}
  void ClearStatus(std::string_view) override {}
};

// Remembers every change in order ("set <status>", "clear <status>"); for tests.
class RecordingClientStatusSetter final : public ClientStatusSetter {
 public:
  void SetStatus(std::string_view s) override { Add("set " + std::string(s)); }
  void ClearStatus(std::string_view s) override { Add("clear " + std::string(s)); }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Fetches the status service anew before each use, because it may be created after the caller;
// nullptr while there is none.
using ClientStatusGetter = std::function<ClientStatusSetter*()>;

}  // namespace orvix::base

#endif  // ORVIX_BASE_CLIENT_STATUS_H_
