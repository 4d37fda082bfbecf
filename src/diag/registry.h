// The process-wide registry of diagnostic data: components contribute named values to one of
// three categories, and the local diagnostic endpoints show them on demand.
#ifndef ORVIX_DIAG_REGISTRY_H_
#define ORVIX_DIAG_REGISTRY_H_

#include <memory>
#include <nlohmann/json.hpp>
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
};

// Categories: statistics (the statistics page), the agent's own information, and its plugins.
inline constexpr int kCategoryStatistics = 1;
inline constexpr int kCategoryAgentInfo = 2;
inline constexpr int kCategoryPlugins = 3;

// Appends a provider to a category. The registry does not keep providers alive: one that has
// been destroyed simply contributes nothing, so components own their lifetime.
void RegisterDataProvider(int category, std::weak_ptr<const DataEntryProvider> provider);

// The entries of every live provider of the category, in registration order.
std::vector<DataEntry> CollectDataEntries(int category);

}  // namespace orvix::diag

#endif  // ORVIX_DIAG_REGISTRY_H_
