/*
 * Checks the process-wide diagnostic registry. CollectDataEntries must give the entries of live
 * providers only, in registration order and per category. GenerationOf must tell apart every
 * change to a category's providers while ignoring registrations in other categories. Each test
 * uses its own category numbers because registrations from other tests stay in the same registry.
 */
#include "diag/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace orvix::diag {
namespace {

class Fixed : public DataEntryProvider {
 public:
  explicit Fixed(std::vector<DataEntry> e) : entries_(std::move(e)) {}
  std::vector<DataEntry> DataEntries() const override { return entries_; }

 private:
  std::vector<DataEntry> entries_;
};

TEST(RegistryTest, LiveProvidersInRegistrationOrderPerCategory) {
  constexpr int kCategory = 901;  // private to this test: the registry is process-wide
  // Each DataEntry is built from a name and a JSON value, so 1, "two" and the nested object all
  // become nlohmann::json.
  auto a = std::make_shared<Fixed>(std::vector<DataEntry>{{"a", 1}, {"b", "two"}});
  auto gone = std::make_shared<Fixed>(std::vector<DataEntry>{{"gone", true}});
  auto c = std::make_shared<Fixed>(std::vector<DataEntry>{{"c", nlohmann::json{{"k", 3}}}});
  RegisterDataProvider(kCategory, a);
  RegisterDataProvider(kCategory, gone);
  RegisterDataProvider(kCategory + 1, c);
  // c is registered in two categories and contributes its entries to both; within kCategory it
  // follows a because it was registered later.
  RegisterDataProvider(kCategory, c);
  gone.reset();  // a component that has been destroyed contributes nothing
  EXPECT_EQ(CollectDataEntries(kCategory),
            (std::vector<DataEntry>{{"a", 1}, {"b", "two"}, {"c", nlohmann::json{{"k", 3}}}}));
  EXPECT_EQ(CollectDataEntries(kCategory + 1).size(), 1u);
  // A category nobody registered gives an empty result rather than an error.
  EXPECT_TRUE(CollectDataEntries(kCategory + 2).empty());
}

// A provider whose entries a test changes, telling each change by a new generation (or 0).
class Changing : public DataEntryProvider {
 public:
  explicit Changing(bool tells = true) : tells_(tells) {}
  std::vector<DataEntry> DataEntries() const override { return {}; }
  uint64_t Generation() const override { return tells_ ? generation_.load() : 0; }
  void Change() { generation_ = NextGeneration(); }

 private:
  const bool tells_;
  // It starts from a fresh NextGeneration() value, so a telling provider never reports 0 and no
  // two providers start with the same value.
  std::atomic<uint64_t> generation_{NextGeneration()};
};

TEST(RegistryTest, CategoryGenerationChangesWithEveryChangeOfItsProviders) {
  constexpr int kCategory = 911;
  // An empty category has a known generation, all zeros, rather than being empty: no live provider
  // means nothing that could report 0.
  EXPECT_EQ(GenerationOf(kCategory), CategoryGeneration{}) << "an empty category";
  auto a = std::make_shared<Changing>();
  auto b = std::make_shared<Changing>();
  RegisterDataProvider(kCategory, a);
  RegisterDataProvider(kCategory, b);
  auto before = GenerationOf(kCategory);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->providers, 2u);
  EXPECT_EQ(GenerationOf(kCategory), before) << "nothing changed";
  // Each change runs in order against the same category, and the generation seen after it is
  // checked against all those seen before.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"the older provider changed", [&] { a->Change(); }},
      {"the newer provider changed", [&] { b->Change(); }},
      {"a provider went", [&] { b.reset(); }},
      {"a provider came", [&] { RegisterDataProvider(kCategory, b = std::make_shared<Changing>()); }},
      {"registered elsewhere too", [&] { RegisterDataProvider(kCategory + 1, a); }},
  };
  std::vector<CategoryGeneration> seen = {*before};
  for (const auto& [what, change] : changes) {
    change();
    auto now = GenerationOf(kCategory);
    ASSERT_TRUE(now) << what;
    // Registering a in another category changes neither this category's registration generation
    // nor a's own generation, so the value must stay as it was.
    if (std::string(what) == "registered elsewhere too") {
      EXPECT_EQ(*now, seen.back()) << what;
      continue;
    }
    // Comparing against every earlier value, not just the last, shows that a change never brings
    // back an old generation.
    for (const auto& earlier : seen) EXPECT_NE(*now, earlier) << what;
    seen.push_back(*now);
  }
  // One provider that cannot tell makes the whole category unknown.
  auto unknown = std::make_shared<Changing>(false);
  RegisterDataProvider(kCategory, unknown);
  EXPECT_FALSE(GenerationOf(kCategory));
  unknown.reset();
  // Once the provider that reports 0 is destroyed it is no longer live, and the category is known
  // again.
  EXPECT_TRUE(GenerationOf(kCategory));
}

}  // namespace
}  // namespace orvix::diag
