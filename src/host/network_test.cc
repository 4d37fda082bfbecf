/*
 * Tests the MAC and IP address probes of SystemFacts through an injected interface lister and a
 * fake clock. The lister returns sample interfaces, fails outright, reports one interface's
 * address error, or blocks on a latch until released. The last tests run ListInterfaces on the
 * real machine and check FormatHardwareAddr.
 */
#include "host/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "host/system_facts.h"
#include "host/test_support.h"
#include "log/capture.h"

namespace orvix::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeEnv;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// An empty fake environment; the 15 s default is the time-out the hanging-listing test steps
// through.
SystemFacts WithLister(InterfaceLister lister, base::Duration timeout = 15s) {
  return SystemFacts({.env = FakeEnv().Lookup(),
                      .env_list = FakeEnv().List(),
                      .listing_timeout = timeout,
                      .list_interfaces = std::move(lister)});
}

// lo and tun0 have no hardware address, and wlan0 has no IP address, so each probe skips
// something.
std::vector<NetInterface> SampleInterfaces() {
  return {
      {.name = "lo", .index = 1, .addrs = {"127.0.0.1/8", "::1/128"}},
      {.name = "eth0",
       .index = 2,
       .hardware_addr = std::string("\x02\x42\xac\x11\x00\x02", 6),
       .addrs = {"172.17.0.2/16", "fe80::42:acff:fe11:2/64"}},
      {.name = "tun0", .index = 3, .addrs = {"10.8.0.6/24"}},
      {.name = "wlan0", .index = 4, .hardware_addr = std::string("\xA4\x5E\x60\x0F\xFF\x01", 6)},
  };
}

TEST(NetworkTest, AddressesOfEveryInterfaceInOrder) {
  log::LogCapture logs;
  SystemFacts facts = WithLister([] { return SampleInterfaces(); });
  auto ctx = base::Context::Background();
  // Only interfaces with a hardware address contribute, in list order.
  EXPECT_THAT(facts.MACAddresses(ctx), ElementsAre("02:42:ac:11:00:02", "a4:5e:60:0f:ff:01"));
  // The addresses of every interface, flattened in list order; wlan0 adds none.
  EXPECT_THAT(facts.IPAddresses(ctx), ElementsAre("127.0.0.1/8", "::1/128", "172.17.0.2/16",
                                                  "fe80::42:acff:fe11:2/64", "10.8.0.6/24"));
  EXPECT_TRUE(logs.Contains("level=debug msg=\"Current network interfaces\" net_interfaces="))
      << logs.Text();
}

TEST(NetworkTest, ListingFailures) {
  auto ctx = base::Context::Background();
  {
    log::LogCapture logs;
    // A failed listing empties both probes and logs the error, plus a warning naming the MAC
    // probe.
    SystemFacts facts = WithLister([] { return base::Error("netlink: permission denied"); });
    EXPECT_THAT(facts.MACAddresses(ctx), IsEmpty());
    EXPECT_THAT(facts.IPAddresses(ctx), IsEmpty());
    EXPECT_TRUE(
        logs.Contains("level=error msg=\"Could not collect a list of network interfaces\" "
                      "error=\"netlink: permission denied\""))
        << logs.Text();
    EXPECT_TRUE(logs.Contains("level=warning msg=\"Could not collect MAC addresses\""));
  }
  {
    log::LogCapture logs;
    SystemFacts facts = WithLister([] {
      auto interfaces = SampleInterfaces();
      interfaces[2].addrs_error = base::Error("no such device");
      return interfaces;
    });
    // One interface's address error empties the whole IP list, while the MAC list still has both
    // entries.
    EXPECT_THAT(facts.IPAddresses(ctx), IsEmpty());
    EXPECT_THAT(facts.MACAddresses(ctx), ::testing::SizeIs(2));
    EXPECT_TRUE(
        logs.Contains("level=error msg=\"Could not read addresses for tun0 interface\" "
                      "error=\"no such device\""))
        << logs.Text();
  }
}

// A listing that hangs is abandoned after the time-out, measured on the context's clock.
TEST(NetworkTest, HangingListingIsAbandonedAfterTheTimeOut) {
  struct Probe {
    const char* warning;
    std::vector<std::string> (SystemFacts::*fn)(const base::Context&);
  };
  const Probe probes[] = {{"Could not collect MAC addresses", &SystemFacts::MACAddresses},
                          {"Could not collect IP addresses", &SystemFacts::IPAddresses}};
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.warning);
    log::LogCapture logs;
    base::FakeClock clock;
    // Shared ownership keeps the latch alive for the abandoned lister thread, which can outlive
    // this iteration.
    auto release = std::make_shared<std::latch>(1);
    SystemFacts facts = WithLister([release] {
      release->wait();
      return SampleInterfaces();
    });
    auto ctx = base::Context::Background(clock);
    // The probe blocks until the fake clock moves, so it runs on its own thread.
    auto result = std::async(std::launch::async, [&] { return (facts.*probe.fn)(ctx); });
    // Waits until the probe is waiting on the clock, so the advances below are not missed.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(15s - 1ms);
    // One millisecond short of the time-out, the probe is still waiting.
    EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
    // Reaching exactly 15 s ends the wait with an empty result and the probe's warning.
    clock.Advance(1ms);
    EXPECT_THAT(result.get(), IsEmpty());
    EXPECT_TRUE(logs.Contains(std::string("level=warning msg=\"") + probe.warning + "\""))
        << logs.Text();
    release->count_down();  // the abandoned listing finishes on its own
  }
}

TEST(NetworkTest, EndOfTheCallersContextEndsTheWait) {
  auto release = std::make_shared<std::latch>(1);
  SystemFacts facts = WithLister([release] {
    release->wait();
    return SampleInterfaces();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the probe returns empty without waiting on the blocked lister.
  cancel();
  log::LogCapture logs;
  EXPECT_THAT(facts.MACAddresses(ctx), IsEmpty());
  release->count_down();
}

TEST(NetworkTest, ListsThisMachine) {
  // Without a lister option the real ListInterfaces is used.
  SystemFacts facts({.env = FakeEnv().Lookup(), .env_list = FakeEnv().List()});
  EXPECT_THAT(facts.IPAddresses(base::Context::Background()), Contains("127.0.0.1/8"));
  auto interfaces = ListInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().Text();
  ASSERT_FALSE(interfaces->empty());
  // Index order puts loopback first on the machines this runs on.
  EXPECT_EQ(interfaces->front().name, "lo");
  // The all-zero loopback address is dropped, leaving it empty.
  EXPECT_EQ(interfaces->front().hardware_addr, "");
}

TEST(NetworkTest, FormatHardwareAddr) {
  EXPECT_EQ(FormatHardwareAddr(std::string("\x00\x1A\x2b\xff\x00\x09", 6)), "00:1a:2b:ff:00:09");
  // 20 bytes give 40 digits and 19 separators, 59 characters.
  EXPECT_EQ(FormatHardwareAddr(std::string(20, '\x80')).size(), 59u);  // InfiniBand
  EXPECT_EQ(FormatHardwareAddr(""), "");
}

}  // namespace
}  // namespace orvix::host
