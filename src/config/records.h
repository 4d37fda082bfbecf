// The record types the configuration stream, the local configuration file and the plugin
// deployment share: desired plugins, plugin instances, and the keyed records of one revision.
#ifndef ORVIX_CONFIG_RECORDS_H_
#define ORVIX_CONFIG_RECORDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ids.h"

namespace orvix::config {

struct DesiredPlugin {
  base::ComponentID ID;
  std::string Version;
  bool operator==(const DesiredPlugin&) const = default;
};

struct PluginInstanceDetails {
  base::InstanceID ID;
  bool Start = false;  // whether the instance is to run
  bool operator==(const PluginInstanceDetails&) const = default;
};

using PluginInstances = std::map<base::ComponentID, std::vector<PluginInstanceDetails>>;

// One keyed record of the configuration stream. The payload is a protobuf message or plain text.
struct Record {
  std::string Key;
  std::string Type;
  std::string Payload;
  int64_t Revision = 0;
  bool operator==(const Record&) const = default;
};

// The records of one answer of the configuration stream.
struct Delta {
  int64_t Revision = 0;
  std::string RevisionHash;
  bool IsFull = false;
  std::vector<Record> Records;
  bool operator==(const Delta&) const = default;
};

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_RECORDS_H_
