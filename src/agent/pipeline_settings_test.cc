/*
 * Checks PipelineSettings against config.yaml text decoded over the defaults. It covers the memory
 * budget and the limits ComputeLimits derives from it beside the control group and machine memory,
 * the exporter endpoint taken from configuration or from the cloud URL, and the export
 * compression. Each case captures the log to see whether the matching fallback warning was
 * written, and the defaults are also checked as ConfigText prints them.
 */
#include "agent/pipeline_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "log/capture.h"
#include "otel/pipeline/budget.h"

namespace orvix::agent {
namespace {

using ::testing::HasSubstr;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// config.yaml's text decoded over the defaults.
config::Config Decode(const std::string& yaml) {
  // Starts from a default Config, so keys absent from the text keep their defaults. A decode
  // failure is reported, but the partly decoded value is still returned.
  config::Config c;
  auto decoded = config::DecodeConfig(YAML::Load(yaml), c);
  EXPECT_TRUE(decoded.ok()) << decoded.error().Text();
  return c;
}

// The table expects the hard limit to be half of the smallest of the budget, the control group
// limit and the machine memory. For example, a 256 MiB budget under a 100 MiB control group gives
// 50 MiB.
TEST(PipelineSettingsTest, TheMemoryBudgetBoundsTheLimitsBesideTheMachineAndTheControlGroup) {
  struct Case {
    const char* name;
    std::string yaml;
    std::optional<uint64_t> cgroup;
    uint64_t mem_total;
    uint64_t budget_mib;  // in the settings
    uint64_t hard;        // the limits the pipeline applies
    uint64_t soft;
    bool warned = false;
  };
  // The last case shows a zero budget ending as the default 64 MiB, with the warning written.
  const Case cases[] = {
      {"default", "otel:\n", std::nullopt, 8192 * kMiB, 64, 32 * kMiB, 13421773},
      {"smaller budget", "otel:\n  pipeline:\n    memory-budget-mib: 16\n", std::nullopt,
       8192 * kMiB, 16, 8 * kMiB, 3355444},
      {"control group below the budget", "otel:\n  pipeline:\n    memory-budget-mib: 256\n",
       100 * kMiB, 8192 * kMiB, 256, 50 * kMiB, 20 * kMiB},
      {"machine below the budget", "otel:\n  pipeline:\n    memory-budget-mib: 4096\n",
       std::nullopt, 1024 * kMiB, 4096, 512 * kMiB, 214748365},
      {"zero keeps the default", "otel:\n  pipeline:\n    memory-budget-mib: 0\n", std::nullopt,
       8192 * kMiB, 64, 32 * kMiB, 13421773, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture logs;
    // A configured endpoint is appended, so the empty cloud URL passed below is never needed to
    // derive one.
    config::Config cfg = Decode(c.yaml + "  endpoint: {host: 127.0.0.1, port: 4317}\n");
    auto ps = PipelineSettings(cfg.OTEL, "");
    ASSERT_TRUE(ps.has_value()) << ps.error().Text();
    EXPECT_EQ(ps->memory_budget_mib, c.budget_mib);
    auto limits = otel::pipeline::ComputeLimits(ps->memory_budget_mib, c.cgroup, c.mem_total);
    EXPECT_EQ(limits.hard, c.hard);
    EXPECT_EQ(limits.soft, c.soft);
    EXPECT_EQ(logs.Contains("using the default budget"), c.warned) << logs.Text();
  }
  config::Config negative;
  // A negative budget is refused by the decoder itself, so PipelineSettings never sees one.
  EXPECT_FALSE(
      config::DecodeConfig(YAML::Load("otel:\n  pipeline:\n    memory-budget-mib: -1\n"), negative)
          .ok());
  config::Config defaults;
  EXPECT_THAT(config::ConfigText(defaults), HasSubstr("memory-budget-mib: 64"));
}

TEST(PipelineSettingsTest, TheExporterTakesTheConfiguredEndpointElseTheOneOfTheCloudUrl) {
  config::Config cfg = Decode(
      "otel:\n  endpoint: {host: collector.example, port: 4317, disable-tls: true}\n"
      "  pipeline: {port: 14318}\n");
  // With a host configured, the endpoint is used as given, and disable-tls becomes the exporter's
  // insecure switch.
  auto ps = PipelineSettings(cfg.OTEL, "na-01.cloud.zolt.example");
  ASSERT_TRUE(ps.has_value()) << ps.error().Text();
  EXPECT_EQ(ps->receiver.port, 14318);
  EXPECT_EQ(ps->exporter_host, "collector.example");
  EXPECT_EQ(ps->exporter_port, 4317);
  EXPECT_TRUE(ps->exporter.insecure);

  // Without a host, the endpoint comes from the cloud URL: "na-01.cloud.zolt.example" becomes host
  // "otel.collector.na-01.cloud.zolt.example" with port 443.
  cfg.OTEL.Endpoint.Host.clear();
  ps = PipelineSettings(cfg.OTEL, "na-01.cloud.zolt.example");
  ASSERT_TRUE(ps.has_value()) << ps.error().Text();
  EXPECT_EQ(ps->exporter_host, "otel.collector.na-01.cloud.zolt.example");
  EXPECT_EQ(ps->exporter_port, 443);

  // No host and no URL leaves nothing to derive from, so the settings fail as a whole.
  ps = PipelineSettings(cfg.OTEL, "");
  ASSERT_FALSE(ps.has_value());
  EXPECT_THAT(ps.error().Text(), HasSubstr("could not get default otel endpoint"));
}

TEST(PipelineSettingsTest, ExportsAreCompressedWithGzipUnlessTurnedOff) {
  struct Case {
    const char* yaml;
    bool gzip;
    bool warned;
  };
  // "zstd" stands for any unknown name: it keeps gzip and logs the warning, while an explicit
  // "gzip" does not warn.
  const Case cases[] = {
      {"otel:\n", true, false},
      {"otel:\n  pipeline:\n    export-compression: gzip\n", true, false},
      {"otel:\n  pipeline:\n    export-compression: none\n", false, false},
      {"otel:\n  pipeline:\n    export-compression: zstd\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    log::LogCapture logs;
    // The host alone suffices here, because the port plays no part in the compression choice.
    config::Config cfg = Decode(std::string(c.yaml) + "  endpoint: {host: 127.0.0.1}\n");
    auto ps = PipelineSettings(cfg.OTEL, "");
    ASSERT_TRUE(ps.has_value()) << ps.error().Text();
    EXPECT_EQ(ps->exporter.gzip, c.gzip);
    EXPECT_EQ(logs.Contains("Unknown export compression"), c.warned) << logs.Text();
  }
  config::Config defaults;
  EXPECT_THAT(config::ConfigText(defaults), HasSubstr("export-compression: gzip"));
}

}  // namespace
}  // namespace orvix::agent
