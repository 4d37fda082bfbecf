// The process-wide registry of diagnostic data: components contribute named values to one of
// three categories, and the local diagnostic endpoints show them on demand.
#ifndef ORVIX_DIAG_REGISTRY_H_
#define ORVIX_DIAG_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvix::diag {

// A named value: a boolean, number, text, or a (nested) map from text to values.
struct DataEntry {
  std::string Name;
  nlohmann::json Value;
  bool operator==(const DataEntry&) const = default;
};

class DataEntryProvider {
 public:
  virtual ~DataEntryProvider() = default;
  // Computed on every request; must be safe to call from any thread.
  virtual std::vector<DataEntry> DataEntries() const = 0;
  // Lets the endpoints answer again what they answered before while nothing changed: a value of
  // NextGeneration() taken after every change of the entries, so a reader that sees it also
  // sees the change. 0 (the default) means "unknown": the entries are asked for every answer.
  // Must be cheap and safe to call from any thread.
  virtual uint64_t Generation() const { return 0; }
};

// A process-wide counter: every call returns a value greater than any before, never 0.
uint64_t NextGeneration();

// Categories: statistics (the statistics page), the agent's own information, and its plugins.
inline constexpr int kCategoryStatistics = 1;
inline constexpr int kCategoryAgentInfo = 2;
inline constexpr int kCategoryPlugins = 3;

// Appends a provider to a category. The registry does not keep providers alive: one that has
// been destroyed simply contributes nothing, so components own their lifetime.
void RegisterDataProvider(int category, std::weak_ptr<const DataEntryProvider> provider);

// The entries of every live provider of the category, in registration order.
std::vector<DataEntry> CollectDataEntries(int category);

// Identifies what CollectDataEntries would give: taken before it, an equal value taken later
// means the entries have not changed in between.
struct CategoryGeneration {
  uint64_t newest = 0;   // the newest generation of the providers and of their registration
  size_t providers = 0;  // live ones: a provider that is gone takes its entries along
  bool operator==(const CategoryGeneration&) const = default;
};
// Empty when a live provider of the category cannot tell (a Generation of 0).
std::optional<CategoryGeneration> GenerationOf(int category);

}  // namespace orvix::diag

#endif  // ORVIX_DIAG_REGISTRY_H_
