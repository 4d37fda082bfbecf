/*
 * Tests SystemFacts against fixture trees and a made-up environment. Most cases build the facts
 * with InTree, call one probe and check its value and any error beside it. MachineSerialNumber
 * runs a shell script in place of the utility program and also checks the log lines it writes.
 * ReadProductSerial reads the serial file straight from a fixture root.
 */
#include "host/system_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "host/test_support.h"
#include "log/capture.h"

namespace orvix::host {
namespace {

using testing::FakeEnv;
using testing::Fixture;
using ::testing::HasSubstr;

// Both the single-variable lookup and the full listing come from one FakeEnv, so the prefix scan
// of K8sEnvVars sees exactly the variables the lookup answers. The FakeEnv itself may go out of
// scope, because its callables share ownership of the map.
SystemFacts InTree(const std::string& root, std::map<std::string, std::string> env = {}) {
  FakeEnv fake(std::move(env));
  return SystemFacts({.root = root, .env = fake.Lookup(), .env_list = fake.List()});
}

// The expected name wherever the probe falls back to the real host name. The buffer starts zeroed
// and one byte is held back, so the text stays terminated even when gethostname truncates.
std::string ThisHostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(SystemFactsTest, Name) {
  struct Case {
    std::string tree;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A non-empty ORVIX_CONTAINER_HOSTNAME wins both inside and outside a container. An empty one
  // counts as unset, so the last case still expects the real host name.
  const Case cases[] = {
      {"baremetal", {}, ThisHostName()},
      {"docker-cgroupv1", {}, ThisHostName()},
      // Under plain containerd the container's identity stands in; in a pod the host name is
      // the pod's already.
      {"containerd", {}, "0a601b1c99f187184b997970f34fec7b8e02059f5c93b0706e1fc8ea44a8d554"},
      {"cri-containerd", {}, ThisHostName()},
      {"containerd", {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}}, "edge-7"},
      {"baremetal", {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}}, "edge-7"},
      {"baremetal", {{"ORVIX_CONTAINER_HOSTNAME", ""}}, ThisHostName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree + " " + ::testing::PrintToString(c.env));
    Probed name = InTree(Fixture("containers/" + c.tree), c.env).Name();
    EXPECT_EQ(name.value, c.want);
    EXPECT_FALSE(name.error.has_value()) << name.error->Text();
  }
}

TEST(SystemFactsTest, K8sEnvVars) {
  // ORVIX_K8SX lacks the underscore of the prefix and KUBERNETES_SERVICE_HOST lacks the prefix
  // altogether, so neither is picked. The empty ORVIX_K8S_EMPTY is still kept with its empty
  // value.
  auto facts = InTree(Fixture("containers/baremetal"), {{"ORVIX_K8S_NODE_NAME", "node-1"},
                                                        {"ORVIX_K8S_LABELS", "app=web,tier=1"},
                                                        {"ORVIX_K8S_EMPTY", ""},
                                                        {"ORVIX_K8SX", "no"},
                                                        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}});
  EXPECT_EQ(facts.K8sEnvVars(), (std::map<std::string, std::string>{
                                    {"ORVIX_K8S_EMPTY", ""},
                                    {"ORVIX_K8S_LABELS", "app=web,tier=1"},
                                    {"ORVIX_K8S_NODE_NAME", "node-1"},
                                }));
}

TEST(SystemFactsTest, ContainerInstanceIDComesFromTheContainerProbes) {
  Probed id = InTree(Fixture("containers/podman")).ContainerInstanceID();
  // A separate SystemFacts over the same podman tree must also report that it runs in a container.
  EXPECT_EQ(id.value, "17a67895e3bc1d90dac51a7e15f5c5c18d2194d123df714dda7b47253d18697a");
  EXPECT_TRUE(InTree(Fixture("containers/podman")).Containers().IsInContainer());
}

// The utility program stands in as a shell script answering "sn".
UtilCmdFn FakeUtil(std::string script) {
  // Under /bin/sh -c the word after the script becomes $0, so the caller's arguments arrive as $1
  // onward; this lets the first case check that the request passes sn.
  return [script](std::vector<std::string> args) -> base::Result<core::Command> {
    std::vector<std::string> argv = {"-c", script, "orvixclient-util"};
    argv.insert(argv.end(), args.begin(), args.end());
    return core::Command("/bin/sh", argv);
  };
}

TEST(SystemFactsTest, MachineSerialNumber) {
  struct Case {
    std::string script;
    std::string want;
    std::string error;
  };
  // A trailing newline is dropped, and output without one is taken as it stands. An "unknown"
  // answer with exit 0 fails with the generic message, while a non-zero exit reports the exit
  // status instead.
  const Case cases[] = {
      {R"([ "$1" = sn ] && printf 'PF3KX2Q7\n')", "PF3KX2Q7", ""},
      {"printf 'container:0a1b2c'", "container:0a1b2c", ""},
      {R"(printf 'unknown\n'; echo 'open /sys/class/dmi/id/product_serial: denied' >&2)", "",
       "error getting machine serial number"},
      {"printf 'unknown\\n'; exit 1", "", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    log::LogCapture logs;
    SystemFacts facts({.env = FakeEnv().Lookup(), .util_cmd = FakeUtil(c.script)});
    auto serial = facts.MachineSerialNumber();
    // Each run logs the command it starts at debug level; here that command is the shell.
    EXPECT_TRUE(
        logs.Contains("level=debug msg=\"Getting machine serial number using orvixclient-util\" "
                      "orvixclient-util_path=\"/bin/sh -c"))
        << logs.Text();
    if (c.error.empty()) {
      ASSERT_TRUE(serial.has_value()) << serial.error().Text();
      EXPECT_EQ(*serial, c.want);
    } else {
      ASSERT_FALSE(serial.has_value()) << *serial;
      EXPECT_EQ(serial.error().Text(), c.error);
    }
  }

  log::LogCapture logs;
  // With no util_cmd, the utility program is looked up in util_program_dir. A directory that does
  // not exist makes the call fail with a path error, which is also logged at error level.
  SystemFacts missing({.env = FakeEnv().Lookup(), .util_program_dir = "/nonexistent/bin"});
  auto serial = missing.MachineSerialNumber();
  ASSERT_FALSE(serial.has_value());
  EXPECT_THAT(serial.error().Text(),
              HasSubstr("cannot obtain orvixclient-util path of the binary: "));
  EXPECT_TRUE(logs.Contains("level=error msg=\"error getting machine serial number\""));
}

TEST(SystemFactsTest, ReadProductSerial) {
  auto serial = ReadProductSerial(Fixture("containers/baremetal"));
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ(*serial, "PF3KX2Q7");
  // The podman fixture has no product_serial file, so the result is a not-exist error whose text
  // names the full path below the root.
  auto missing = ReadProductSerial(Fixture("containers/podman"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + Fixture("containers/podman") +
                                        "/sys/class/dmi/id/product_serial: no such file or "
                                        "directory");
}

}  // namespace
}  // namespace orvix::host
