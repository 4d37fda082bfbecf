/*
 * Table test of WriteSerialNumber, which writes one line to a stream from a fixture root directory
 * and a fake environment. The cases cover a container identifier read from the root, a product
 * serial from a bare-metal root, a container hostname from the environment taking precedence over
 * that serial, and a root with no serial, which writes "unknown" and still returns the open error.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "base/env.h"
#include "host/test_support.h"
#include "log/capture.h"
#include "orvixclient-util/commands.h"

namespace orvix::utilcmd {
namespace {

using host::testing::FakeEnv;
using host::testing::Fixture;

TEST(SerialNumberTest, ContainerIdentifierThenProductSerialThenUnknown) {
  struct Case {
    std::string root;
    std::map<std::string, std::string> env;
    std::string out;
    std::string error;
  };
  const std::string empty_root = Fixture("os/empty");
  const Case cases[] = {
      {Fixture("containers/docker-cgroupv1"),
       {},
       "container:06c4479a99071d45b4e648c68cbffd3413db78cee1cb754e131b237ee26ee76b\n",
       ""},
      {Fixture("containers/baremetal"), {}, "PF3KX2Q7\n", ""},
      {Fixture("containers/baremetal"),
       {{"ORVIX_CONTAINER_HOSTNAME", "edge-7"}},
       "container:edge-7\n",
       ""},
      {empty_root,
       {},
       "unknown\n",
       "open " + empty_root + "/sys/class/dmi/id/product_serial: no such file or directory"},
  };
  log::LogCapture logs;
  // SCOPED_TRACE adds the fixture root to any failure, since several cases share one root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    std::ostringstream out;
    auto s = WriteSerialNumber(out, c.root, FakeEnv(c.env).Lookup());
    EXPECT_EQ(out.str(), c.out);
    // An ok status is compared as an empty string, so one expected field covers both success and
    // failure.
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace orvix::utilcmd
