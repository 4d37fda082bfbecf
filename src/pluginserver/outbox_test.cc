/*
 * Tests CheckOutboxPath against a scratch work directory laid out with files, symbolic links, a
 * FIFO and neighbouring directories. The table test creates plugin "acme"'s outbox with a
 * subdirectory, a sibling directory whose name extends the outbox's, another plugin's outbox and
 * an unrelated directory. It then checks, for each case, either the resolved path or the exact
 * error text. A second test checks that every path is refused when the outbox directory was never
 * created.
 */
#include "pluginserver/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths.h"
#include "core/test_support.h"

namespace orvix::pluginserver {
namespace {

using core::testing::ScratchDir;
using core::testing::WriteFile;

TEST(OutboxTest, OnlyRegularFilesReallyBelowThePluginsOwnOutboxPass) {
  ScratchDir work;
  const auto acme = *base::ComponentID::Parse("acme");
  // A second plugin whose outbox must stay out of "acme"'s reach.
  const auto other = *base::ComponentID::Parse("acme2");
  const std::string outbox = core::PluginOutboxDir(work.path(), acme);
  // A plain string-prefix comparison would let files here pass; the "a prefix sibling" case
  // expects them refused.
  const std::string sibling = outbox + "-evil";  // shares the outbox's name as a prefix
  const std::string foreign = core::PluginOutboxDir(work.path(), other);
  for (const auto& dir : {outbox + "/sub", sibling, foreign, work.Sub("elsewhere")}) {
    std::filesystem::create_directories(dir);
  }
  WriteFile(outbox + "/report.zip", "data");
  WriteFile(outbox + "/sub/deep.bin", "data");
  WriteFile(sibling + "/x", "data");
  WriteFile(foreign + "/theirs", "data");
  WriteFile(work.Sub("elsewhere/secret"), "data");
  // "link" points at a file outside, "dirlink" at a directory outside and "inner" at a file
  // inside. Each case decides by the resolved target, not by the name under the outbox.
  ASSERT_EQ(::symlink(work.Sub("elsewhere/secret").c_str(), (outbox + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(work.Sub("elsewhere").c_str(), (outbox + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outbox + "/report.zip").c_str(), (outbox + "/inner").c_str()), 0);
  // This FIFO resolves inside the outbox, so only the regular-file check can refuse it, and that
  // check must not open it or the test would block.
  ASSERT_EQ(::mkfifo((outbox + "/fifo").c_str(), 0600), 0);

  // Every escape case shares this suffix. It names the outbox as built and does not depend on what
  // the rejected path resolves to.
  const std::string outside_text =
      " lives outside of the allowed outbox " + outbox + ", rejecting send";
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string want;  // the resolved path, or "error: <text>"
  } cases[] = {
      {"a file", {outbox + "/report.zip"}, outbox + "/report.zip"},
      {"deeper", {outbox + "/sub/deep.bin"}, outbox + "/sub/deep.bin"},
      {"dot segments that stay inside", {outbox + "/sub/../report.zip"}, outbox + "/report.zip"},
      {"a link to a file inside", {outbox + "/inner"}, outbox + "/report.zip"},
      {"climbing out",
       {outbox + "/../../elsewhere/secret"},
       "error: file " + outbox + "/../../elsewhere/secret" + outside_text},
      {"a link to a file elsewhere",
       {outbox + "/link"},
       "error: file " + outbox + "/link" + outside_text},
      {"through a linked directory",
       {outbox + "/dirlink/secret"},
       "error: file " + outbox + "/dirlink/secret" + outside_text},
      {"another plugin's outbox",
       {foreign + "/theirs"},
       "error: file " + foreign + "/theirs" + outside_text},
      {"a prefix sibling", {sibling + "/x"}, "error: file " + sibling + "/x" + outside_text},
      {"an absolute path elsewhere", {"/etc/passwd"}, "error: file /etc/passwd" + outside_text},
      {"the outbox itself", {outbox}, "error: file " + outbox + outside_text},
      {"a missing file", {outbox + "/gone"}, "error: file " + outbox + "/gone" + outside_text},
      {"a FIFO",
       {outbox + "/fifo"},
       "error: file " + outbox + "/fifo is not a regular file, rejecting send"},
      {"a directory",
       {outbox + "/sub"},
       "error: file " + outbox + "/sub is not a regular file, rejecting send"},
      {"relative",
       {"report.zip"},
       "error: file report.zip is not an absolute path, rejecting send"},
      {"empty", {""}, "error: file  is not an absolute path, rejecting send"},
      {"no value", {}, "error: header qv-vellum-content-path must have exactly one value"},
      {"two values",
       {outbox + "/report.zip", "/etc/passwd"},
       "error: header qv-vellum-content-path must have exactly one value"},
  };
  // An expected error carries the "error: " prefix; substr(7) strips those seven characters to get
  // the expected text.
  for (const auto& c : cases) {
    auto got = CheckOutboxPath(work.path(), acme, c.values);
    if (c.want.starts_with("error: ")) {
      // On an unexpected success the message shows the path that was returned.
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Text(), c.want.substr(7)) << c.name;
    } else {
      // On an unexpected failure the message shows the error text.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// No directory is created, so resolving the outbox itself fails and the check refuses before it
// looks at the file. Only the distinctive part of the text is compared.
TEST(OutboxTest, AnOutboxThatDoesNotExistAcceptsNothing) {
  ScratchDir work;
  const auto acme = *base::ComponentID::Parse("acme");
  auto got = CheckOutboxPath(work.path(), acme, {work.path() + "/outbox/acme/x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("lives outside of the allowed outbox"), std::string::npos);
}

}  // namespace
}  // namespace orvix::pluginserver
