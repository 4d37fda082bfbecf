// Strict reading of YAML documents that come from outside: yaml-cpp keeps every pair of a
// mapping, so keys written twice are still visible after parsing and can be refused here.
#ifndef ORVIX_YAML_STRICT_H_
#define ORVIX_YAML_STRICT_H_

#include <yaml-cpp/yaml.h>

#include "base/status.h"

namespace orvix::yaml {

// Refuses a mapping key defined twice at any depth ("yaml: line %d: mapping key %q already
// defined at line %d"), documents nested deeper than 64 levels and documents of more than a
// million nodes (aliases make both possible in a few bytes).
base::Status CheckStrict(const YAML::Node& root);

}  // namespace orvix::yaml

#endif  // ORVIX_YAML_STRICT_H_
