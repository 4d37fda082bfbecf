// Formatting of diagnostic data entries as JSON, CSV or aligned text.
#ifndef ORVIX_RESTAPI_FORMAT_H_
#define ORVIX_RESTAPI_FORMAT_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diag/registry.h"

namespace orvix::restapi {

enum class Format { kJSON, kCSV, kText };

// "csv" and "text" choose those formats; anything else (or nothing) is JSON.
Format ParseFormat(const std::string& value);

// The default text form of a value: "true"/"false", decimal numbers, texts as they are, maps as
// "map[k:v k2:v2]" sorted by key (nested the same way), lists as "[a b]", null as "<nil>".
std::string ValueText(const nlohmann::json& value);

// One object whose members are the entries, map values merged deeply into what is there;
// compact JSON plus a newline. Invalid UTF-8 in names or texts is replaced by U+FFFD.
std::string FormatJSON(std::vector<diag::DataEntry> entries);
// Optionally a header line of the names, then one line of the values; fields holding a comma,
// a double quote or a line break are quoted (RFC 4180).
std::string FormatCSV(const std::vector<diag::DataEntry>& entries, bool header);
// One line per entry, the name in a column of 50 characters; repeated lines are left out; an
// empty line at the end.
std::string FormatText(const std::vector<diag::DataEntry>& entries);

std::string FormatEntries(Format format, std::vector<diag::DataEntry> entries, bool header);

struct Selection {
  // Leave out entries whose value prints as exactly "0".
  bool skip_zeros = false;
  // When set, only entries with these names.
  std::optional<std::set<std::string>> names;
};

// Keeps the selected entries and sorts them by name (stable for equal names).
std::vector<diag::DataEntry> SelectEntries(std::vector<diag::DataEntry> entries,
                                           const Selection& selection);

// Collects the entries of a category from the registry, selects and formats them.
std::string FormatData(int category, Format format, bool header, const Selection& selection);

}  // namespace orvix::restapi

#endif  // ORVIX_RESTAPI_FORMAT_H_
