// Configuration revisions the devcloud serves through the configuration stream.
//
// A scenario is a YAML list of revisions; each lists the records that were set at that revision:
//
//   - revision: 1
//     hash: "rev-1"
//     records:
//       - component: quorvane.orvixclient   # plugin id the record belongs to
//         instance: ""                      # optional plugin instance id
//         key: autoUpdateEnabled
//         type: updateConfig
//         message: quorvane.orvix.configurationservice.contract.internal.messages.AutoUpdate
//         payload-json: {enabled: true}     # JSON form of `message`, or JSON text
//       - component: quorvane.orvixclient
//         key: config
//         type: EntityIdConfiguration
//         payload-text: entity-42           # raw payload bytes
//
// The configuration at a revision is every record set up to it, a later record replacing an
// earlier one with the same component, instance and key.
#ifndef ORVIX_TOOLS_DEVCLOUD_SCENARIO_H_
#define ORVIX_TOOLS_DEVCLOUD_SCENARIO_H_

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/status.h"

namespace orvix::devcloud {

struct ConfigRecord {
  std::string component;
  std::string instance;
  std::string key;
  std::string type;
  // Protobuf bytes of the message, or the text itself.
  std::string payload;
  // What the scenario gave, for showing: the message name and the JSON, or the text.
  std::string message;
  nlohmann::json shown;
  // The revision that set the record; filled in when answering.
  int64_t revision = 0;
};

struct ConfigRevision {
  int64_t revision = 0;
  std::string hash;
  std::vector<ConfigRecord> records;
};

// One revision from its YAML (or JSON) node; errors name `where` ("file:line:column") and the
// reason.
base::Result<ConfigRevision> ParseRevision(const YAML::Node& node, const std::string& where);

// A payload given as a record gives it: "payload-text" (raw bytes), or "payload-json" with the
// full name of the protobuf `message` it is the JSON form of (configuration, mailbox and
// log-collection messages are known). `shown` receives what was given, for showing.
base::Result<std::string> ParsePayload(const YAML::Node& node, const std::string& where,
                                       const std::string& message, nlohmann::json* shown);

// One revision from YAML or JSON text, as sent to the control API.
base::Result<ConfigRevision> ParseRevisionText(const std::string& text);

// The revisions of a scenario file, in increasing order.
base::Result<std::vector<ConfigRevision>> LoadScenarioFile(const std::string& path);

// What the configuration stream answers to one request.
struct ConfigAnswer {
  int64_t revision = 0;
  std::string hash;
  bool full = false;
  std::vector<ConfigRecord> records;
};

// The revisions held; safe for concurrent use.
class ConfigStore {
 public:
  // Appends revisions; each must be newer than the newest held.
  base::Status Append(ConfigRevision revision);

  // The full configuration of the newest revision for a request at revision 0, at a revision
  // older than the oldest or at one not held; the records set after a held older revision; no
  // records at the newest revision. Only records of `component` and `instance` are answered.
  ConfigAnswer Answer(int64_t revision, const std::string& component,
                      const std::string& instance) const;

  // The revisions held, as JSON.
  nlohmann::json Json() const;

 private:
  mutable std::mutex mu_;
  std::vector<ConfigRevision> revisions_;
};

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_SCENARIO_H_
