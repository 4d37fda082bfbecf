/*
 * Tests the character rules of both ID kinds, the agent's fixed component ID, and the error texts
 * of the JSON and YAML readers.
 */
#include "base/ids.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

namespace orvix::base {
namespace {

TEST(IdsTest, ComponentIDRules) {
  for (const char* ok : {"a", "quorvane.orvixclient", "fathom-mysql_metrics", "A1-", "a_"}) {
    EXPECT_TRUE(ComponentID::Parse(ok).has_value()) << ok;
  }
  // Each rejection has the bare root text, since Parse adds no context of its own.
  for (const char* bad : {"", "1abc", "-a", "a.", "a b", "a/b", "ä", ".a"}) {
    auto r = ComponentID::Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid ID");
  }
  EXPECT_EQ(AgentComponentID().str(), "quorvane.orvixclient");
}

TEST(IdsTest, InstanceIDRules) {
  for (const char* ok : {"", "1", "mysql-prod", "a.b_c", "9x-"}) {
    EXPECT_TRUE(InstanceID::Parse(ok).has_value()) << ok;
  }
  // "_a" fails because an instance ID may start only with a letter or digit, and "../x" because
  // "/" is outside the allowed set.
  for (const char* bad : {"-a", "a.", "a b", "_a", "../x"}) {
    EXPECT_FALSE(InstanceID::Parse(bad).has_value()) << bad;
  }
}

TEST(IdsTest, JsonAndYamlFormsValidate) {
  nlohmann::json j = *ComponentID::Parse("fathom");
  EXPECT_EQ(j.dump(), "\"fathom\"");
  EXPECT_EQ(j.get<ComponentID>().str(), "fathom");
  EXPECT_EQ(ComponentID::FromJson(nlohmann::json("9x")).error().Text(),
            "invalid component id 9x: invalid ID");
  EXPECT_EQ(InstanceID::FromJson(nlohmann::json("a.")).error().Text(),
            "invalid instance id a.: invalid ID");
  // get reaches from_json, which turns the failed FromJson into a thrown json exception instead of
  // a Result.
  EXPECT_THROW(nlohmann::json("bad id").get<ComponentID>(), nlohmann::json::exception);
  EXPECT_EQ(ComponentID::FromYaml(YAML::Load("9x")).error().Text(), "invalid id 9x: invalid ID");
  EXPECT_EQ(InstanceID::FromYaml(YAML::Load("prod")).value().str(), "prod");
  EXPECT_FALSE(ComponentID::FromYaml(YAML::Load("[a]")).has_value());
}

}  // namespace
}  // namespace orvix::base
