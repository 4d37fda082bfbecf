#include "diag/registry.h"

#include <gtest/gtest.h>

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
  auto a = std::make_shared<Fixed>(std::vector<DataEntry>{{"a", 1}, {"b", "two"}});
  auto gone = std::make_shared<Fixed>(std::vector<DataEntry>{{"gone", true}});
  auto c = std::make_shared<Fixed>(std::vector<DataEntry>{{"c", nlohmann::json{{"k", 3}}}});
  RegisterDataProvider(kCategory, a);
  RegisterDataProvider(kCategory, gone);
  RegisterDataProvider(kCategory + 1, c);
  RegisterDataProvider(kCategory, c);
  gone.reset();  // a component that has been destroyed contributes nothing
  EXPECT_EQ(CollectDataEntries(kCategory),
            (std::vector<DataEntry>{{"a", 1}, {"b", "two"}, {"c", nlohmann::json{{"k", 3}}}}));
  EXPECT_EQ(CollectDataEntries(kCategory + 1).size(), 1u);
  EXPECT_TRUE(CollectDataEntries(kCategory + 2).empty());
}

}  // namespace
}  // namespace orvix::diag
