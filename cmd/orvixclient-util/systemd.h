// The agent's service as systemd manages it, over the system bus.
#ifndef ORVIXCLIENT_UTIL_SYSTEMD_H_
#define ORVIXCLIENT_UTIL_SYSTEMD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

struct sd_bus;

namespace orvix::utilcmd {

inline constexpr char kClientUnit[] = "orvixclient.service";

class SystemdManager {
 public:
  // Connects to the system bus: its standard socket, or the address in DBUS_SYSTEM_BUS_ADDRESS
  // where the process may trust its environment (a set-user-ID run for another user may not).
  static base::Result<SystemdManager> Connect();
  SystemdManager(SystemdManager&&) noexcept;
  SystemdManager& operator=(SystemdManager&&) noexcept;
  ~SystemdManager();

  // Queue the job and return without waiting for it.
  base::Status StopUnit(const std::string& unit, const std::string& mode);
  base::Status RestartUnit(const std::string& unit, const std::string& mode);
  base::Status ResetFailedUnit(const std::string& unit);
  // Disables the unit files for good (not only for this boot).
  base::Status DisableUnitFiles(const std::vector<std::string>& units);
  // The unit's main process; 0 when it has none. The unit's object path is asked of systemd.
  base::Result<uint32_t> MainPID(const std::string& unit);

 private:
  explicit SystemdManager(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_ = nullptr;
};

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_SYSTEMD_H_
