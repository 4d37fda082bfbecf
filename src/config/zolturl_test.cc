/*
 * Tests MatchZoltURL against the domain zolt.example, the service names derived from a match, the
 * data-cell rename and the environment chosen per host. The pattern table pairs each URL with the
 * base_url it should yield, or with nullptr where the exact match error is expected. The remaining
 * tests use the compiled-in domain, which these expectations take to be zolt.example.
 */
#include "config/zolturl.h"

#include <gtest/gtest.h>

namespace orvix::config {
namespace {

TEST(ZoltURLTest, Pattern) {
  struct {
    const char* url;
    const char* base_url;  // nullptr: no match
  } cases[] = {
      {"na-01.cloud.zolt.example", "na-01.cloud.zolt.example"},
      {"tenant.x.eu-01.st-ssp.zolt.example", "eu-01.st-ssp.zolt.example"},
      {"na-01.cloud.zolt.example:8443", "na-01.cloud.zolt.example"},
      {"na-01.cloud.zolt.example/some/path", "na-01.cloud.zolt.example"},
      {"apj-01.dev1.zolt.example", "apj-01.dev1.zolt.example"},
      {"https://na-01.cloud.zolt.example", nullptr},
      {"cloud.zolt.example", nullptr},
      {"na-01.cloud.zolt.exampleX", nullptr},
      {"na-01.cloud.zoltXexample", nullptr},
      {"na01.cloud.zolt.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Passing the domain explicitly keeps these cases independent of the compiled-in domain.
    auto m = MatchZoltURL(c.url, "zolt.example");
    if (c.base_url == nullptr) {
      ASSERT_FALSE(m.has_value()) << c.url;
      EXPECT_EQ(m.error().Text(), std::string("provided URL (\"") + c.url +
                                      "\") does not match the Zolt URL pattern");
    } else {
      ASSERT_TRUE(m.has_value()) << c.url;
      EXPECT_EQ(m->base_url, c.base_url) << c.url;
    }
  }
}

TEST(ZoltURLTest, ServiceNames) {
  EXPECT_EQ(*zoltServiceURL("na-01.cloud.zolt.example", "orvix", 0),
            "orvix.na-01.cloud.zolt.example");
  EXPECT_EQ(*zoltServiceURL("x.na-01.cloud.zolt.example:1", "orvix", 443),
            "orvix.na-01.cloud.zolt.example:443");
  // dc-03 has the data-cell form, so the hyphenated name is chosen; eu-01 does not.
  EXPECT_EQ(OTELServiceName("dc-03.cloud.zolt.example"), "otel-collector");
  EXPECT_EQ(OTELServiceName("eu-01.cloud.zolt.example"), "otel.collector");
  EXPECT_EQ(*ToOTEL("dc-03.cloud.zolt.example"), "otel-collector.dc-03.cloud.zolt.example");
  EXPECT_EQ(*ToOTELWithDefaultPort("eu-01.cloud.zolt.example"),
            "otel.collector.eu-01.cloud.zolt.example:443");
  // localhost does not match the pattern, so deriving the endpoint fails.
  EXPECT_FALSE(ToOTEL("localhost").has_value());
}

TEST(ZoltURLTest, DataCellsAndEnvironments) {
  EXPECT_EQ(*ApplyDNSChanges("dc-03.cloud.zolt.example"), "eu-01.cloud.zolt.example");
  EXPECT_EQ(*ApplyDNSChanges("dc-04.cloud.zolt.example"), "apj-01.cloud.zolt.example");
  EXPECT_EQ(*ApplyDNSChanges("na-01.cloud.zolt.example"), "na-01.cloud.zolt.example");
  // dc-09 has the data-cell form but no table entry, so it is an error rather than being left
  // unchanged.
  EXPECT_EQ(ApplyDNSChanges("dc-09.cloud.zolt.example").error().Text(),
            "unknown data cell: \"dc-09\"");
  EXPECT_FALSE(ApplyDNSChanges("").has_value());
  // After the rename the region is no longer a data cell, so the collector name switches to the
  // dotted form.
  EXPECT_EQ(OTELServiceName(*ApplyDNSChanges("dc-03.cloud.zolt.example")), "otel.collector");

  EXPECT_EQ(EnvFromHost("orvix.na-01.cloud.zolt.example"), base::Environment::kProduction);
  EXPECT_EQ(EnvFromHost("orvix.na-01.st-ssp.zolt.example"), base::Environment::kStaging);
  EXPECT_EQ(EnvFromHost("orvix.na-01.dev.zolt.example"), base::Environment::kDevelopment);
  // A host with no match at all also falls back to development.
  EXPECT_EQ(EnvFromHost("127.0.0.1"), base::Environment::kDevelopment);
  EXPECT_EQ(DefaultZoltURL(), "na-01.cloud.zolt.example");
}

}  // namespace
}  // namespace orvix::config
