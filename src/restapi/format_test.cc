/*
 * Tests the REST formatting helpers: ValueText's text forms, ParseFormat, FormatJSON's deep
 * merging and UTF-8 replacement, CSV quoting, aligned text and SelectEntries. FormatData's cached
 * answers are tested with Settable providers registered in the process-wide registry. Each of
 * those answers must equal FormatEntries over SelectEntries over a fresh CollectDataEntries, after
 * every change, removal or addition of a provider.
 */
#include "restapi/format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace orvix::restapi {
namespace {

using nlohmann::json;

TEST(ValueTextTest, DefaultTextForms) {
  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-7, "-7"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {1.5, "1.5"},
      {0.0, "0"},
      {123456.0, "123456"},
      {1000000.0, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {"text with spaces", "text with spaces"},
      {"", ""},
      {json::object(), "map[]"},
      {json{{"b", 2}, {"a", json{{"y", true}, {"x", "v"}}}}, "map[a:map[x:v y:true] b:2]"},
      {json::array({1, "a", false}), "[1 a false]"},
      {nullptr, "<nil>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueText(c.value), c.want) << c.value.dump();
  }
}

// Matching is exact and case-sensitive, so "CSV" and the empty string fall back to JSON.
TEST(ParseFormatTest, UnknownIsJSON) {
  EXPECT_EQ(ParseFormat("csv"), Format::kCSV);
  EXPECT_EQ(ParseFormat("text"), Format::kText);
  EXPECT_EQ(ParseFormat("json"), Format::kJSON);
  EXPECT_EQ(ParseFormat("xml"), Format::kJSON);
  EXPECT_EQ(ParseFormat("CSV"), Format::kJSON);
  EXPECT_EQ(ParseFormat(""), Format::kJSON);
}

// The two "p1" entries merge key by key down to "i1", so both halves of i1 survive, and the empty
// key under "p2" is kept as a member.
TEST(FormatJSONTest, MergesInstancesOfPluginsDeeply) {
  std::vector<diag::DataEntry> entries = {
      {"p1", json{{"i1", {{"version", "1.0"}, {"state", "running"}}}}},
      {"p1", json{{"i1", {{"status_code", 1}, {"status_message", "ok"}}}, {"i2", {{"x", 1}}}}},
      {"p2", json{{"", {{"version", "2.0"}}}}},
  };
  EXPECT_EQ(json::parse(FormatJSON(entries)),
            json::parse(R"({"p1":{"i1":{"state":"running","status_code":1,"status_message":"ok",
                            "version":"1.0"},"i2":{"x":1}},"p2":{"":{"version":"2.0"}}})"));
}

// The first case starts the merged value as 5, so the later map is skipped. In the third case "k"
// was 1, not a map, so DeepMerge replaces it with the incoming map.
TEST(FormatJSONTest, MergeRules) {
  struct Case {
    const char* name;
    std::vector<diag::DataEntry> entries;
    std::string want;
  } cases[] = {
      {"a map does not replace a member that is not a map",
       {{"a", 5}, {"a", json{{"k", 1}}}},
       R"({"a":5})"},
      {"a value that is not a map replaces a map",
       {{"a", json{{"k", 1}}}, {"a", "x"}},
       R"({"a":"x"})"},
      {"nested: a map replaces a value that is not a map",
       {{"a", json{{"k", 1}}}, {"a", json{{"k", {{"z", true}}}}}},
       R"({"a":{"k":{"z":true}}})"},
      {"nested: a later value wins",
       {{"a", json{{"k", {{"z", 1}, {"y", 2}}}}}, {"a", json{{"k", {{"z", 3}}}}}},
       R"({"a":{"k":{"y":2,"z":3}}})"},
      {"members in key order", {{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {"no entries", {}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSON(c.entries), c.want + "\n") << c.name;
  }
}

// Each bad byte in "\xff\xfe" becomes its own U+FFFD, and the cut-off "k\xc3" gets one. The
// members still come out in key order, "k…" before "name", and the output still parses.
TEST(FormatJSONTest, InvalidUTF8IsReplacedNotBlanked) {
  std::string bad = "ok\xff\xfe";
  std::string out = FormatJSON({{"name", bad}, {std::string("k\xc3"), json{{bad, 1}}}});
  EXPECT_EQ(out,
            "{\"k\xEF\xBF\xBD\":{\"ok\xEF\xBF\xBD\xEF\xBF\xBD\":1},"
            "\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}\n");
  EXPECT_NO_THROW(json::parse(out));
}

// Only fields holding a comma, a quote, CR or LF are wrapped in quotes, and inner quotes are
// doubled, as in say ""hi"". The map's text holds just a space, so it stays bare, while the header
// name "na,me" is quoted.
TEST(FormatCSVTest, HeaderValuesAndQuoting) {
  std::vector<diag::DataEntry> entries = {
      {"plain", 1},          {"comma", "a,b"}, {"quote", "say \"hi\""},
      {"newline", "l1\nl2"}, {"cr", "x\ry"},   {"map", json{{"a", 1}, {"b", "c d"}}},
      {"na,me", false},
  };
  EXPECT_EQ(FormatCSV(entries, true),
            "plain,comma,quote,newline,cr,map,\"na,me\"\n"
            "1,\"a,b\",\"say \"\"hi\"\"\",\"l1\nl2\",\"x\ry\",map[a:1 b:c d],false\n");
  EXPECT_EQ(FormatCSV({{"a", 1}, {"b", "x"}}, false), "1,x\n");
  // With no entries and a header, both lines are empty, which leaves two newlines.
  EXPECT_EQ(FormatCSV({}, true), "\n\n");
}

// "is_registered" is 13 characters, so 37 spaces fill the 50-character column, and the repeated
// line is dropped. "größe" is 5 characters but 7 bytes, so 45 spaces follow it.
TEST(FormatTextTest, AlignedLinesWithoutRepeats) {
  std::string out = FormatText({{"is_registered", true}, {"is_registered", true}, {"n", 0}});
  EXPECT_EQ(out, std::string("is_registered") + std::string(37, ' ') + "true\n" + "n" +
                     std::string(49, ' ') + "0\n\n");
  // The column counts characters, not bytes.
  std::string wide = FormatText({{"größe", 1}});
  EXPECT_EQ(wide, "größe" + std::string(45, ' ') + "1\n\n");
  // A name longer than the column is not cut.
  std::string long_name(60, 'x');
  EXPECT_EQ(FormatText({{long_name, "v"}}), long_name + "v\n\n");
  EXPECT_EQ(FormatText({}), "\n");
}

// skip_zeros drops the int 0, the string "0" and the float 0.0, whose text is also "0". It keeps
// false and "00", and the two "b" entries keep their given order after the name sort.
TEST(SelectEntriesTest, SkipZerosNamesAndOrder) {
  std::vector<diag::DataEntry> entries = {
      {"z_count", 0},      {"a_text_zero", "0"}, {"flag", false}, {"float_zero", 0.0},
      {"two_zeros", "00"}, {"count", 3},         {"b", 1},        {"b", 2},
  };
  auto names = [](const std::vector<diag::DataEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Name + "=" + e.Value.dump());
    return out;
  };
  EXPECT_EQ(names(SelectEntries(entries, {.skip_zeros = true})),
            (std::vector<std::string>{"b=1", "b=2", "count=3", "flag=false", "two_zeros=\"00\""}));
  EXPECT_EQ(names(SelectEntries(entries, {})).size(), entries.size());
  EXPECT_EQ(names(SelectEntries(entries, {.names = std::set<std::string>{"flag", "b"}})),
            (std::vector<std::string>{"b=1", "b=2", "flag=false"}));
}

// Entries a test sets; each change tells a new generation unless `tells` is off.
class Settable : public diag::DataEntryProvider {
 public:
  explicit Settable(bool tells) : tells_(tells) {}
  std::vector<diag::DataEntry> DataEntries() const override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Returning 0 is how a provider that cannot tell its generation is modelled in the last part of
  // FormatDataTest.
  uint64_t Generation() const override { return tells_ ? generation_.load() : 0; }
  void Set(std::vector<diag::DataEntry> entries, bool tell = true) {
    {
      std::lock_guard lock(mu_);
      entries_ = std::move(entries);
    }
    // The generation moves only after the new entries are stored, and only when tell is true. The
    // test relies on tell being false to make a change the cache never sees.
    if (tell) generation_ = diag::NextGeneration();
  }

 private:
  const bool tells_;
  mutable std::mutex mu_;
  std::vector<diag::DataEntry> entries_;
  std::atomic<uint64_t> generation_{diag::NextGeneration()};
};

// Every answer of a category equals the entries formatted anew, in every format and
// selection, after each change of a provider, a provider gone and a provider added.
TEST(FormatDataTest, AnswersFollowEveryChangeOfTheCategory) {
  constexpr int kCategory = 931;  // private to this test: the registry is process-wide
  auto plugins = std::make_shared<Settable>(true);
  auto health = std::make_shared<Settable>(true);
  diag::RegisterDataProvider(kCategory, plugins);
  diag::RegisterDataProvider(kCategory, health);
  // Selections: none, zeros skipped, and only "b". Each one gets its own cached answer.
  const Selection selections[] = {{}, {.skip_zeros = true}, {.names = std::set<std::string>{"b"}}};
  auto check = [&](const char* step) {
    for (Format format : {Format::kJSON, Format::kCSV, Format::kText}) {
      for (bool header : {true, false}) {
        for (const Selection& sel : selections) {
          // Twice: the second answer is the one kept from the first.
          for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(FormatData(kCategory, format, header, sel),
                      FormatEntries(format, SelectEntries(diag::CollectDataEntries(kCategory), sel),
                                    header))
                << step << " format " << static_cast<int>(format);
          }
        }
      }
    }
  };
  check("empty");
  // Both providers give an "a" map under "i1", so the JSON answer must hold the two merged.
  plugins->Set({{"a", json{{"i1", {{"state", "Running"}}}}}, {"b", 0}});
  health->Set({{"a", json{{"i1", {{"status_code", "OK"}}}}}});
  check("set");
  EXPECT_EQ(FormatData(kCategory, Format::kJSON, true, {}),
            R"({"a":{"i1":{"state":"Running","status_code":"OK"}},"b":0})"
            "\n");
  plugins->Set({{"a", json{{"i1", {{"state", "Stopped"}}}}}, {"b", 1}});
  check("state changed");
  EXPECT_EQ(FormatData(kCategory, Format::kJSON, true, {}),
            R"({"a":{"i1":{"state":"Stopped","status_code":"OK"}},"b":1})"
            "\n");
  // Drops the test's reference. The CSV expected later shows health's status_code gone from "a".
  health.reset();
  check("a provider gone");
  auto late = std::make_shared<Settable>(true);
  late->Set({{"c", "late"}});
  diag::RegisterDataProvider(kCategory, late);
  check("a provider added");
  EXPECT_EQ(FormatData(kCategory, Format::kCSV, true, {}), "a,b,c\nmap[i1:map[state:Stopped]],1,late\n");

  // A provider that tells its generation is trusted: a change it does not tell stays unseen...
  late->Set({{"c", "untold"}}, false);
  // This text answer was cached during the last check, and "late" told no new generation, so the
  // old answer comes back.
  EXPECT_EQ(FormatData(kCategory, Format::kText, false, {}).find("untold"), std::string::npos);
  // ...while one that cannot tell has the category's entries collected for every answer.
  auto unknown = std::make_shared<Settable>(false);
  // Once a provider that cannot tell has joined, every answer collects the category anew, so the
  // untold change appears.
  diag::RegisterDataProvider(kCategory, unknown);
  unknown->Set({{"d", 1}});
  EXPECT_NE(FormatData(kCategory, Format::kText, false, {}).find("untold"), std::string::npos);
  unknown->Set({{"d", 2}});
  check("a provider that cannot tell");
  EXPECT_NE(FormatData(kCategory, Format::kJSON, true, {}).find(R"("d":2)"), std::string::npos);
}

}  // namespace
}  // namespace orvix::restapi
