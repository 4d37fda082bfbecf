/*
 * Wraps one sd-bus connection to the system bus and calls methods of systemd's manager object on
 * it. Connect opens the connection; the object is move-only and closes the connection when
 * destroyed, and a moved-from object holds none. Each method builds one call, frees the sd-bus
 * error and reply through the scope-bound Call holder, and turns a failure into a base::Error
 * through BusError, which prefers the bus error name and message over the bare errno.
 */
#include "orvixclient-util/systemd.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "base/strings.h"

namespace orvix::utilcmd {
namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

// sd-bus returns negative errno values, so -r is the errno used when the bus itself set no named
// error.
base::Error BusError(const std::string& what, int r, const sd_bus_error& e) {
  if (sd_bus_error_is_set(&e)) {
    return base::Errorf("%s: %s: %s", what, e.name, e.message != nullptr ? e.message : "");
  }
  return base::Error::FromErrno(-r, what);
}

// Frees what sd-bus handed out when the scope ends.
struct Call {
  // The error must start as SD_BUS_ERROR_NULL so freeing it is harmless when no call ever set it.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

}  // namespace

base::Result<SystemdManager> SystemdManager::Connect() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    return base::Error::FromErrno(-r, "connect to the system bus");
  }
  return SystemdManager(bus);
}

// The source is left holding nullptr, which the sd-bus unref functions accept, so destroying a
// moved-from manager does nothing.
SystemdManager::SystemdManager(SystemdManager&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)) {}

SystemdManager& SystemdManager::operator=(SystemdManager&& other) noexcept {
  if (this != &other) {
    // The current connection is closed before taking over the other's, so assigning never leaks
    // one.
    sd_bus_flush_close_unref(bus_);
    bus_ = std::exchange(other.bus_, nullptr);
  }
  return *this;
}

SystemdManager::~SystemdManager() { sd_bus_flush_close_unref(bus_); }

base::Status SystemdManager::StopUnit(const std::string& unit, const std::string& mode) {
  Call c;
  int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "StopUnit", &c.error,
                             &c.reply, "ss", unit.c_str(), mode.c_str());
  if (r < 0) return BusError("StopUnit " + unit, r, c.error);
  return {};
}

base::Status SystemdManager::RestartUnit(const std::string& unit, const std::string& mode) {
  Call c;
  int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "RestartUnit", &c.error,
                             &c.reply, "ss", unit.c_str(), mode.c_str());
  if (r < 0) return BusError("RestartUnit " + unit, r, c.error);
  return {};
}

base::Status SystemdManager::ResetFailedUnit(const std::string& unit) {
  Call c;
  int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "ResetFailedUnit",
                             &c.error, &c.reply, "s", unit.c_str());
  if (r < 0) return BusError("ResetFailedUnit " + unit, r, c.error);
  return {};
}

// The message is built by hand because the method takes an array of unit names followed by a
// boolean, sent as 0; each step runs only while the previous ones succeeded, and the message is
// unreferenced on every path.
base::Status SystemdManager::DisableUnitFiles(const std::vector<std::string>& units) {
  Call c;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kDestination, kManagerPath, kManager,
                                         "DisableUnitFiles");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < units.size(); ++i) {
    r = sd_bus_message_append(m, "s", units[i].c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "b", 0);
  if (r >= 0) r = sd_bus_call(bus_, m, 0, &c.error, &c.reply);
  sd_bus_message_unref(m);
  if (r < 0) return BusError("DisableUnitFiles", r, c.error);
  return {};
}

// Two calls: GetUnit turns the unit name into the unit's object path, then the MainPID property of
// the service interface is read from that path. GetUnit fails for a unit that is not loaded, and
// the property is 0 when the service has no main process.
base::Result<uint32_t> SystemdManager::MainPID(const std::string& unit) {
  Call c;
  int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "GetUnit", &c.error,
                             &c.reply, "s", unit.c_str());
  if (r < 0) return BusError("GetUnit " + unit, r, c.error);
  const char* path = nullptr;
  if (r = sd_bus_message_read(c.reply, "o", &path); r < 0) {
    return base::Error::FromErrno(-r, "read the unit path");
  }
  // The path points into the reply, so it is copied before the second call.
  const std::string unit_path = path;
  Call p;
  uint32_t pid = 0;
  r = sd_bus_get_property_trivial(bus_, kDestination, unit_path.c_str(),
                                  "org.freedesktop.systemd1.Service", "MainPID", &p.error, 'u',
                                  &pid);
  if (r < 0) return BusError("MainPID of " + unit, r, p.error);
  return pid;
}

}  // namespace orvix::utilcmd
