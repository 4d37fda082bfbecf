/*
 * Checks the log text of plugin-instance maps: empty maps and lists, key ordering with no
 * separator between entries, and how an empty instance id prints.
 */
#include "core/instances.h"

#include <gtest/gtest.h>

namespace orvix::core {
namespace {

// value() assumes each test text parses.
base::ComponentID Plugin(std::string_view text) { return base::ComponentID::Parse(text).value(); }
base::InstanceID Instance(std::string_view text) { return base::InstanceID::Parse(text).value(); }

TEST(PluginInstancesMapTest, TextFormInMapOrder) {
  struct Case {
    std::string name;
    PluginInstancesMap map;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"one plugin, no instances", {{Plugin("cpu"), {}}}, "{cpu: []}"},
      {"sorted, no separator",
       {{Plugin("mem"), {Instance("x")}}, {Plugin("cpu"), {Instance("a"), Instance("b")}}},
       "{cpu: [a b]mem: [x]}"},
      {"agent instance is empty",
       {{Plugin("cpu"), {base::InstanceID(), Instance("a")}}},
       "{cpu: [ a]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginInstancesMapText(c.map), c.want) << c.name;
}

}  // namespace
}  // namespace orvix::core
