// The machine's network interfaces as the host facts report them.
#ifndef ORVIX_HOST_NETWORK_H_
#define ORVIX_HOST_NETWORK_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::host {

struct NetInterface {
  std::string name;
  int index = 0;
  // The raw bytes; empty when the interface has none (loopback, tunnels).
  std::string hardware_addr;
  // Each address with its prefix length: "192.0.2.7/24", "fe80::1/64".
  std::vector<std::string> addrs;
  // Set when the addresses of this interface could not be read.
  std::optional<base::Error> addrs_error;
};

// Lists the interfaces in index order.
using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;

// The system's interfaces (getifaddrs).
base::Result<std::vector<NetInterface>> ListInterfaces();

// "aa:bb:cc:dd:ee:ff": lower-case two-digit hexadecimal bytes joined by ":".
std::string FormatHardwareAddr(std::string_view bytes);

}  // namespace orvix::host

#endif  // ORVIX_HOST_NETWORK_H_
