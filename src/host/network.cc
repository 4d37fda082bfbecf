/*
 * Lists the machine's network interfaces from getifaddrs. Several entries for one interface are
 * merged by base name: link-layer entries give the hardware address, and IPv4 and IPv6 entries add
 * "address/prefix" text. The result is sorted by interface index. FormatHardwareAddr renders raw
 * hardware bytes as colon-separated hexadecimal.
 */
#include "host/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include "base/strings.h"

namespace orvix::host {
namespace {

// Number of leading one bits of a netmask.
int PrefixLength(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

std::optional<std::string> AddressText(const ifaddrs* ifa) {
  const sockaddr* sa = ifa->ifa_addr;
  // Large enough for the longest IPv6 text, and so for IPv4 too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    // Without a netmask the address is reported as a single host, /32 (or /128 below).
    int prefix = 32;
    if (ifa->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    return std::string(buf) + "/" + std::to_string(prefix);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    int prefix = 128;
    if (ifa->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      prefix = PrefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
    }
    return std::string(buf) + "/" + std::to_string(prefix);
  }
  // Families other than IPv4 and IPv6 add nothing.
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return base::Error::FromErrno(errno, "getifaddrs");
  // Frees the list on each return path below.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, &::freeifaddrs);

  std::vector<NetInterface> out;
  // Finds or adds the interface by base name. The reference is used only until the next call,
  // since emplace_back can move earlier elements.
  auto entry = [&](std::string_view label) -> NetInterface& {
    // "eth0:1" is a labelled address of eth0.
    std::string name(label.substr(0, label.find(':')));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == name; });
    if (it != out.end()) return *it;
    NetInterface& added = out.emplace_back();
    added.name = name;
    // A failed lookup gives index 0, which sorts first.
    added.index = static_cast<int>(::if_nametoindex(name.c_str()));
    return added;
  };
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetInterface& iface = entry(ifa->ifa_name);
    // The interface was already added above, so one without any address is still listed.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // The length is clamped to the array's size in case the reported length exceeds it.
      std::string bytes(reinterpret_cast<const char*>(ll->sll_addr),
                        std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      // An all-zero address (loopback) is no hardware address.
      if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return c != 0; })) {
        iface.hardware_addr = std::move(bytes);
      }
    } else if (auto text = AddressText(ifa)) {
      iface.addrs.push_back(std::move(*text));
    }
  }
  // Stable, so interfaces with equal indices keep the order getifaddrs gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

std::string FormatHardwareAddr(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // Two digits per byte and a ':' between: 6 bytes give 17 characters.
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace orvix::host
