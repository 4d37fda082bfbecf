// Guards the wire contracts shared with the cloud services and the plugins: every message, field,
// enum value and service method is checked through the generated descriptors against a table
// kept here independently of the .proto files, so an edit that changes a name, number or type
// fails the build's tests instead of silently breaking peers.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "configuration-service/grpc/cfg_service.grpc.pb.h"
#include "configuration-service/grpc/cfg_service_mock.grpc.pb.h"
#include "configuration-service/messages/auto_update.pb.h"
#include "configuration-service/messages/desired_plugins.pb.h"
#include "configuration-service/messages/entity_id.pb.h"
#include "configuration-service/messages/log_level.pb.h"
#include "configuration-service/messages/plugin_instances.pb.h"
#include "mailbox/grpc/mbx_client_service.grpc.pb.h"
#include "mailbox/grpc/mbx_client_service_mock.grpc.pb.h"
#include "mailbox/messages/restart_plugin_instances.pb.h"
#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "orvix-client/grpc/plugins_service_mock.grpc.pb.h"
#include "orvix-client/messages/collect_logs.pb.h"
#include "orvix-client/messages/deactivate_client.pb.h"
#include "orvix-client/messages/health_check.pb.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"
#include "orvix-service/grpc/orvix_client_service_mock.grpc.pb.h"
#include "orvix-service/messages/client_update.pb.h"
#include "orvix-service/messages/deployed_plugins.pb.h"
#include "orvix-service/messages/deployment_status.pb.h"
#include "orvix-service/messages/plugins_health.pb.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "sluice-service/grpc/sluice_service_mock.grpc.pb.h"

namespace {

namespace gp = google::protobuf;

// Referencing one type of every schema file pulls its object file out of the static library, so
// its descriptors are registered in the generated pool.
const std::vector<const gp::Descriptor*>& Anchors() {
  // The vector is built once, on the first call; nothing reads its contents, and taking the
  // descriptors is all that matters.
  static const std::vector<const gp::Descriptor*> anchors = {
      quorvane::orvix::service::contract::internal::RegisterClientRequest::descriptor(),
      quorvane::orvix::service::contract::internal::messages::DeploymentStatuses::descriptor(),
      quorvane::orvix::service::contract::internal::messages::NotifyDeployedPlugins::descriptor(),
      quorvane::orvix::service::contract::internal::messages::OrvixClientUpdateAvailable::
          descriptor(),
      quorvane::orvix::service::contract::internal::messages::NotifyPluginsHealth::descriptor(),
      quorvane::orvix::configurationservice::contract::internal::
          ConfigurationExternalServiceSyncConfigurationRequest::descriptor(),
      quorvane::orvix::configurationservice::contract::internal::messages::AutoUpdate::descriptor(),
      quorvane::orvix::configurationservice::contract::internal::messages::DesiredPlugins::
          descriptor(),
      quorvane::orvix::configurationservice::contract::internal::messages::PluginInstances::
          descriptor(),
      quorvane::orvix::configurationservice::contract::internal::messages::LogLevel::descriptor(),
      quorvane::orvix::configurationservice::contract::internal::messages::EntityID::descriptor(),
      quorvane::orvix::mailbox::service::contract::internal::GetMessagesRequest::descriptor(),
      quorvane::orvix::mailbox::service::contract::internal::messages::RestartPluginInstances::
          descriptor(),
      quorvane::orvixclient::messages::CollectLogsRequest::descriptor(),
      quorvane::orvixclient::messages::DeactivateClient::descriptor(),
      quorvane::orvixclient::messages::HealthCheckResponse::descriptor(),
      quorvane::sluice::internal::SendMessageRequest::descriptor(),
      quorvane::orvixclient::plugins::Message::descriptor(),
  };
  // Returning the static keeps the references reachable from Pool.
  return anchors;
}

// Every lookup in the tests goes through here, so the anchoring runs before the generated pool is
// searched.
const gp::DescriptorPool* Pool() {
  (void)Anchors();
  return gp::DescriptorPool::generated_pool();
}

// Package prefixes, as the contract names them.
const std::string kOrvix = "quorvane.orvix.service.contract.internal.";
// Each prefix ends in a dot so that a prefix plus a short name is a full name, e.g. kSluice plus
// "SendMessageRequest".
const std::string kOrvixMsg = "quorvane.orvix.service.contract.internal.messages.";
const std::string kCfg = "quorvane.orvix.configurationservice.contract.internal.";
const std::string kCfgMsg = "quorvane.orvix.configurationservice.contract.internal.messages.";
const std::string kMbx = "quorvane.orvix.mailbox.service.contract.internal.";
const std::string kMbxMsg = "quorvane.orvix.mailbox.service.contract.internal.messages.";
const std::string kClientMsg = "quorvane.orvixclient.messages.";
const std::string kSluice = "quorvane.sluice.internal.";
const std::string kPlugins = "quorvane.orvixclient.plugins.";

// Type notation used by the table: scalar names, "repeated <t>", "enum <full name>",
// "message <full name>" and "map<k, v>".
std::string ScalarOrNamed(const gp::FieldDescriptor* f) {
  // Enum and message fields are named by their full type name, so a field switched to another type
  // with the same shape still fails. TYPE_GROUP shares the message spelling. Scalars use
  // protobuf's lowercase type names such as "string", "int64" or "bytes".
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_ENUM:
      return "enum " + f->enum_type()->full_name();
    case gp::FieldDescriptor::TYPE_MESSAGE:
    case gp::FieldDescriptor::TYPE_GROUP:
      return "message " + f->message_type()->full_name();
    default:
      return f->type_name();
  }
}

// Map fields are repeated fields of a generated entry message, so the map case is checked first;
// otherwise Header headers would read as "repeated message …HeadersEntry". For example,
// Message.headers gives "map<string, message quorvane.orvixclient.plugins.Header>".
std::string Describe(const gp::FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + ScalarOrNamed(f->message_type()->map_key()) + ", " +
           ScalarOrNamed(f->message_type()->map_value()) + ">";
  }
  std::string t = ScalarOrNamed(f);
  // A repeated message field, for example, reads "repeated message
  // quorvane.orvix.service.contract.internal.messages.ComponentStatus".
  return f->is_repeated() ? "repeated " + t : t;
}

// These helpers build the same notation Describe produces, so the table and the descriptors
// compare as plain strings.
std::string Enum(const std::string& full) { return "enum " + full; }
std::string Msg(const std::string& full) { return "message " + full; }
std::string Repeated(const std::string& t) { return "repeated " + t; }
std::string Map(const std::string& k, const std::string& v) { return "map<" + k + ", " + v + ">"; }

// One expected field: its wire number, its name and its type in Describe's notation.
struct Field {
  int number;
  std::string name;
  std::string type;
  // Defaults to false so most entries omit it; a field marked deprecated in the schema must carry
  // kDeprecated here, and the reverse.
  bool deprecated = false;
};

struct ExpectedMessage {
  std::string full_name;
  std::vector<Field> fields;
};

// Gives the fourth element of a Field a readable name in the table.
constexpr bool kDeprecated = true;

// The table of every contract message, keyed by full name. A message listed with no fields must
// have none in the schema. Nested types use a dot, as in "PluginHealthInfo.StatusCode".
std::vector<ExpectedMessage> Messages() {
  return {
      // Orvix client service (registration).
      {kOrvix + "RegisterClientRequest",
       {{1, "register_client_req", Msg(kOrvix + "OrvixClientRegisterClientReq")}}},
      {kOrvix + "RegisterClientResponse", {{1, "result", "string"}}},
      {kOrvix + "OrvixClientRegisterClientReq",
       {{1, "version", "string"},
        {2, "os_version", "string"},
        {3, "architecture", Enum(kOrvix + "OrvixClientProcessorArchitecture")},
        {4, "display_name", "string"},
        {5, "host_info", Msg(kOrvix + "OrvixClientHostInfo")},
        {6, "process_uuid", "string"},
        {7, "access_token", "string"},
        {8, "metadata", "string"},
        {9, "client_id_override", "string"},
        {10, "first_registration", "bool"},
        {11, "start_time_unix", "int64"},
        {12, "cluster_uid", "string"},
        {13, "managed_locally", "bool"}}},
      {kOrvix + "OrvixClientHostInfo",
       {{1, "host_name", "string", kDeprecated},
        {2, "serial_number", "string"},
        {3, "windows_uuid", "string"},
        {4, "mac_addresses", Repeated("string")},
        {5, "container_id", "string"},
        {6, "cloud_provider", Enum(kOrvix + "OrvixClientCloudProvider")},
        {7, "cloud_instance_id", "string"},
        {8, "cloud_instance_zone", "string"},
        {9, "kubernetes_environment", Map("string", "string")},
        {10, "os_host_name", "string"},
        {11, "cloud_instance_host_name", "string"},
        {12, "ip_addresses", Repeated("string")},
        {13, "override_hostname", "string"}}},

      // Upward payloads.
      {kOrvixMsg + "DeploymentStatuses",
       {{1, "statuses", Repeated(Msg(kOrvixMsg + "ComponentStatus"))}}},
      {kOrvixMsg + "ComponentStatus",
       {{1, "component_id", "string"},
        {2, "status", Enum(kOrvixMsg + "DeploymentStatus")},
        {3, "msg", "string"}}},
      {kOrvixMsg + "NotifyDeployedPlugins",
       {{1, "deployed_plugins", Repeated(Msg(kOrvixMsg + "PluginInfo"))}}},
      {kOrvixMsg + "PluginInfo", {{1, "plugin_id", "string"}, {2, "version", "string"}}},
      {kOrvixMsg + "OrvixClientUpdateAvailable", {{1, "available_version", "string"}}},
      {kOrvixMsg + "NotifyPluginsHealth",
       {{1, "plugins", Repeated(Msg(kOrvixMsg + "PluginHealthInfo"))}}},
      {kOrvixMsg + "PluginHealthInfo",
       {{1, "plugin_id", "string"},
        {2, "is_healthy", "bool", kDeprecated},
        {3, "status_message", "string"},
        {4, "plugin_instance_id", "string"},
        {5, "status_code", Enum(kOrvixMsg + "PluginHealthInfo.StatusCode")},
        {6, "update_time_unix", "int64"},
        {7, "start_date", "string", kDeprecated},
        {8, "start_time_unix", "int64"},
        {9, "plugin_instance_pid", "int64"}}},

      // Configuration service.
      {kCfg + "ConfigurationExternalServiceSyncConfigurationRequest",
       {{1, "revision", "int64"}, {2, "plugin_id", "string"}, {3, "instance_id", "string"}}},
      {kCfg + "ConfigurationExternalServiceSyncConfigurationResponse",
       {{1, "configuration", Msg(kCfg + "ConfigurationExternalServiceSyncConfigurationResp")}}},
      {kCfg + "ConfigurationExternalServiceSyncConfigurationResp",
       {{1, "key", "string"},
        {2, "type", "string"},
        {3, "payload", "bytes"},
        {4, "revision", "int64"}}},

      // Configuration record payloads.
      {kCfgMsg + "AutoUpdate", {{1, "enabled", "bool"}}},
      {kCfgMsg + "DesiredPlugins", {{1, "plugins", Repeated(Msg(kCfgMsg + "DesiredPlugin"))}}},
      {kCfgMsg + "DesiredPlugin", {{1, "plugin_id", "string"}, {2, "version", "string"}}},
      {kCfgMsg + "PluginInstances",
       {{1, "plugin_instances", Repeated(Msg(kCfgMsg + "PluginInstanceDetails"))}}},
      {kCfgMsg + "PluginInstanceDetails", {{1, "instance_id", "string"}, {2, "start", "bool"}}},
      {kCfgMsg + "LogLevel", {{1, "client_logging_level", Enum(kCfgMsg + "Level")}}},
      {kCfgMsg + "EntityID", {{1, "client_entity_id", "string"}}},

      // Mailbox.
      {kMbx + "GetMessagesRequest",
       {{1, "plugins", Repeated(Msg(kMbx + "SluicePluginMessageRequest"))}}},
      {kMbx + "SluicePluginMessageRequest",
       {{1, "plugin_id", "string"},
        {2, "plugin_instance_id", "string"},
        {3, "last_received_message_id", "uint64"},
        {4, "offset", "uint64"}}},
      {kMbx + "GetMessagesResponse",
       {{1, "component_name", "string"},
        {2, "data", "bytes"},
        {3, "message_id", "uint64"},
        {4, "statuses", Repeated(Enum(kMbx + "SluiceMessageStatus"))},
        {5, "plugin_instance_id", "string"}}},
      {kMbxMsg + "RestartPluginInstances",
       {{1, "plugin_instances", Repeated(Msg(kMbxMsg + "PluginInstance"))}}},
      {kMbxMsg + "PluginInstance", {{1, "plugin_id", "string"}, {2, "instance_id", "string"}}},

      // Public client messages.
      {kClientMsg + "CollectLogsRequest",
       {{1, "identifier", "string"},
        {2, "logs_size", "int64"},
        {3, "scope", Enum(kClientMsg + "LogsCollectionScope")},
        {4, "scope_plugin_id", "string"},
        {5, "scope_plugin_instance_id", "string"}}},
      {kClientMsg + "DeactivateClient", {}},
      {kClientMsg + "HealthCheckRequest", {}},
      {kClientMsg + "HealthCheckResponse",
       {{1, "is_healthy", "bool", kDeprecated},
        {2, "status_message", "string"},
        {3, "status_code", Enum(kClientMsg + "HealthCheckResponse.StatusCode")},
        {4, "update_time_unix", "int64"}}},

      // Sluice collector.
      {kSluice + "SendMessageRequest", {{1, "data", "bytes"}}},
      {kSluice + "SendMessageResponse", {}},
      {kSluice + "GetSendMessageStatusRequest", {{1, "message_id", "int64"}}},
      {kSluice + "GetSendMessageStatusResponse",
       {{1, "result", Msg(kSluice + "SluiceServerGetSendMessageStatusResp")}}},
      {kSluice + "SluiceServerGetSendMessageStatusResp",
       {{1, "status", Enum(kSluice + "SluiceServerGetSendMessageStatusResp.Status")},
        {2, "offset", "int64"}}},

      // Plugins service.
      {kPlugins + "Message",
       {{1, "headers", Map("string", Msg(kPlugins + "Header"))}, {2, "payload", "bytes"}}},
      {kPlugins + "Header", {{1, "values", Repeated("string")}}},
      {kPlugins + "SendMessageRequest", {{1, "message", Msg(kPlugins + "Message")}}},
      {kPlugins + "SendMessageResponse", {}},
      {kPlugins + "GetMessagesRequest", {}},
      {kPlugins + "GetMessagesResponse", {{1, "message", Msg(kPlugins + "Message")}}},
      {kPlugins + "SyncConfigurationRequest", {{1, "revision", "int64"}}},
      {kPlugins + "SyncConfigurationResponse",
       {{1, "key", "string"},
        {2, "type", "string"},
        {3, "payload", "bytes"},
        {4, "revision", "int64"}}},
      {kPlugins + "GetAccessTokenRequest", {}},
      {kPlugins + "GetAccessTokenResponse", {{1, "access_token", "string", kDeprecated}}},
      {kPlugins + "GetIDTokenRequest", {}},
      {kPlugins + "GetIDTokenResponse", {{1, "id_token", "string", kDeprecated}}},
      {kPlugins + "GetOrvixClientIDRequest", {}},
      {kPlugins + "GetOrvixClientIDResponse", {{1, "orvix_client_id", "string", kDeprecated}}},
      {kPlugins + "GetZoltParamsRequest", {}},
      {kPlugins + "GetZoltParamsResponse",
       {{1, "zolt_base_url", "string"},
        {2, "zolt_orvix_url", "string"},
        {3, "zolt_otel_url", "string"},
        {4, "access_token", "string"},
        {5, "id_token", "string"},
        {6, "orvix_client_id", "string"},
        {7, "entity_id", "string"}}},
  };
}

using EnumValues = std::vector<std::pair<std::string, int>>;

// Two nested enums must carry these exact names and numbers, so the plugin health report and the
// client health check stay interchangeable value for value.
EnumValues HealthStatusCodes() {
  return {{"STATUS_CODE_UNSPECIFIED", 0},
          {"STATUS_CODE_OK", 1},
          {"STATUS_CODE_BROKEN", 2},
          {"STATUS_CODE_STOPPED", 3},
          {"STATUS_CODE_RESTARTING", 4},
          {"STATUS_CODE_START_FAILED", 5},
          {"STATUS_CODE_NOT_RESPONDING", 6},
          {"STATUS_CODE_HEALTHCHECK_FAILED", 7},
          {"STATUS_CODE_CONFIGURATION_ISSUE", 8},
          {"STATUS_CODE_FAILED", 9},
          {"STATUS_CODE_STARTING", 10},
          {"STATUS_CODE_UPDATING", 11},
          {"STATUS_CODE_STOPPING", 12},
          {"STATUS_CODE_UPDATE_FAILED", 13},
          {"STATUS_CODE_JWT_EXPIRED", 14},
          {"STATUS_CODE_CRITICAL", 253},
          {"STATUS_CODE_WARNING", 254},
          {"STATUS_CODE_INVALID", 255}};
}

// Every contract enum, top-level or nested, with each value's name and number. Each value count
// must match exactly, so a new value fails the test as surely as a renumbered one.
std::map<std::string, EnumValues> Enums() {
  return {
      {kOrvix + "OrvixClientProcessorArchitecture",
       {{"ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_UNSPECIFIED", 0},
        {"ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_AMD64", 1},
        {"ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_ARM", 2},
        {"ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_IA64", 3},
        {"ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_MSIL", 4},
        {"ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_X86", 5}}},
      {kOrvix + "OrvixClientCloudProvider",
       {{"ORVIX_CLIENT_CLOUD_PROVIDER_UNSPECIFIED", 0},
        {"ORVIX_CLIENT_CLOUD_PROVIDER_AWS", 1},
        {"ORVIX_CLIENT_CLOUD_PROVIDER_AZURE", 2},
        {"ORVIX_CLIENT_CLOUD_PROVIDER_GCP", 3}}},
      {kOrvixMsg + "DeploymentStatus",
       {{"DEPLOYMENT_STATUS_UNSPECIFIED", 0},
        {"DEPLOYMENT_STATUS_UP_TO_DATE", 1},
        {"DEPLOYMENT_STATUS_UPDATE_AVAILABLE", 2},
        {"DEPLOYMENT_STATUS_IN_PROGRESS", 3},
        {"DEPLOYMENT_STATUS_DELETE_IN_PROGRESS", 4},
        {"DEPLOYMENT_STATUS_FAILED", 5},
        {"DEPLOYMENT_STATUS_SCHEDULED_FOR_INSTALLATION", 6},
        {"DEPLOYMENT_STATUS_SCHEDULED_FOR_DELETION", 7},
        {"DEPLOYMENT_STATUS_UPDATE_CHECK_FAILED", 8},
        {"DEPLOYMENT_STATUS_INVALID_LOCAL_CONFIGURATION", 9}}},
      {kOrvixMsg + "PluginHealthInfo.StatusCode", HealthStatusCodes()},
      {kCfgMsg + "Level",
       {{"LEVEL_UNSPECIFIED", 0},
        {"LEVEL_PANIC", 1},
        {"LEVEL_ERROR", 2},
        {"LEVEL_WARNING", 3},
        {"LEVEL_INFO", 4},
        {"LEVEL_DEBUG", 5},
        {"LEVEL_TRACE", 6}}},
      {kMbx + "SluiceMessageStatus",
       {{"SLUICE_MESSAGE_STATUS_BEGIN", 0},
        {"SLUICE_MESSAGE_STATUS_CONTINUE", 1},
        {"SLUICE_MESSAGE_STATUS_END", 2}}},
      {kClientMsg + "LogsCollectionScope",
       {{"LOGS_COLLECTION_SCOPE_UNSPECIFIED", 0},
        {"LOGS_COLLECTION_SCOPE_EVERYTHING", 1},
        {"LOGS_COLLECTION_SCOPE_ORVIX_CLIENT_ONLY", 2},
        {"LOGS_COLLECTION_SCOPE_PLUGIN", 3},
        {"LOGS_COLLECTION_SCOPE_PLUGIN_INSTANCE", 4}}},
      {kClientMsg + "HealthCheckResponse.StatusCode", HealthStatusCodes()},
      {kSluice + "SluiceServerGetSendMessageStatusResp.Status",
       {{"STATUS_UNSPECIFIED", 0}, {"STATUS_OK", 1}, {"STATUS_RETRY", 2}}},
  };
}

// One RPC as gRPC names it on the wire, with the full names of its request and response messages
// and its streaming directions.
struct ExpectedMethod {
  std::string path;  // "/<package>.<Service>/<Method>"
  std::string request;
  std::string response;
  bool client_streaming;
  bool server_streaming;
};

// The table of every contract method. Sluice SendMessage is the only client-streaming method
// listed. Both mailbox methods take and return the same message pair.
std::vector<ExpectedMethod> Methods() {
  return {
      {"/quorvane.orvix.service.contract.internal.OrvixClientService/RegisterClient",
       kOrvix + "RegisterClientRequest", kOrvix + "RegisterClientResponse", false, false},
      {"/quorvane.orvix.configurationservice.contract.internal.ConfigurationExternalService/"
       "SyncConfiguration",
       kCfg + "ConfigurationExternalServiceSyncConfigurationRequest",
       kCfg + "ConfigurationExternalServiceSyncConfigurationResponse", false, true},
      {"/quorvane.orvix.mailbox.service.contract.internal.MailboxClientService/GetMessages",
       kMbx + "GetMessagesRequest", kMbx + "GetMessagesResponse", false, true},
      {"/quorvane.orvix.mailbox.service.contract.internal.MailboxClientService/"
       "GetMessagesForPlugin",
       kMbx + "GetMessagesRequest", kMbx + "GetMessagesResponse", false, true},
      {"/quorvane.sluice.internal.SluiceService/SendMessage", kSluice + "SendMessageRequest",
       kSluice + "SendMessageResponse", true, false},
      {"/quorvane.sluice.internal.SluiceService/GetSendMessageStatus",
       kSluice + "GetSendMessageStatusRequest", kSluice + "GetSendMessageStatusResponse", false,
       false},
      {"/quorvane.orvixclient.plugins.PluginsService/SendMessage", kPlugins + "SendMessageRequest",
       kPlugins + "SendMessageResponse", false, false},
      {"/quorvane.orvixclient.plugins.PluginsService/GetMessages", kPlugins + "GetMessagesRequest",
       kPlugins + "GetMessagesResponse", false, true},
      {"/quorvane.orvixclient.plugins.PluginsService/SyncConfiguration",
       kPlugins + "SyncConfigurationRequest", kPlugins + "SyncConfigurationResponse", false, true},
      {"/quorvane.orvixclient.plugins.PluginsService/GetAccessToken",
       kPlugins + "GetAccessTokenRequest", kPlugins + "GetAccessTokenResponse", false, false},
      {"/quorvane.orvixclient.plugins.PluginsService/GetIDToken", kPlugins + "GetIDTokenRequest",
       kPlugins + "GetIDTokenResponse", false, false},
      {"/quorvane.orvixclient.plugins.PluginsService/GetOrvixClientID",
       kPlugins + "GetOrvixClientIDRequest", kPlugins + "GetOrvixClientIDResponse", false, false},
      {"/quorvane.orvixclient.plugins.PluginsService/GetZoltParams",
       kPlugins + "GetZoltParamsRequest", kPlugins + "GetZoltParamsResponse", false, false},
  };
}

// Schema files whose path and package are fixed by the contract, with a type each must hold.
struct ExpectedFile {
  // The file name as the descriptor pool knows it, i.e. the path the .proto was compiled under.
  std::string path;
  std::string package;
  // A message that must be defined in this file, tying each file to its package and contents.
  std::string holds;
};

// Each listed file is looked up by its path, checked against its package, and confirmed as the
// home of its `holds` type.
std::vector<ExpectedFile> Files() {
  return {
      {"orvix-service/grpc/orvix_client_service.proto", "quorvane.orvix.service.contract.internal",
       kOrvix + "OrvixClientRegisterClientReq"},
      {"configuration-service/grpc/cfg_service.proto",
       "quorvane.orvix.configurationservice.contract.internal",
       kCfg + "ConfigurationExternalServiceSyncConfigurationResp"},
      {"mailbox/grpc/mbx_client_service.proto", "quorvane.orvix.mailbox.service.contract.internal",
       kMbx + "GetMessagesResponse"},
      {"orvix-client/messages/collect_logs.proto", "quorvane.orvixclient.messages",
       kClientMsg + "CollectLogsRequest"},
      {"orvix-client/messages/deactivate_client.proto", "quorvane.orvixclient.messages",
       kClientMsg + "DeactivateClient"},
      {"sluice-service/grpc/sluice_service.proto", "quorvane.sluice.internal",
       kSluice + "SluiceServerGetSendMessageStatusResp"},
      {"orvix-client/grpc/plugins_service.proto", "quorvane.orvixclient.plugins",
       kPlugins + "Message"},
      {"orvix-client/messages/health_check.proto", "quorvane.orvixclient.messages",
       kClientMsg + "HealthCheckResponse"},
  };
}

// Converts a snake_case name to lowerCamel: each underscore is dropped and the next character
// uppercased. For example, "register_client_req" gives "registerClientReq" and
// "kubernetes_environment" gives "kubernetesEnvironment".
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// For each listed message, the checks are the proto3 syntax, the exact field count, the absence of
// oneofs, and each field's number, type, deprecation and JSON name.
TEST(ProtoContractTest, MessagesAndFieldsMatch) {
  for (const ExpectedMessage& expected : Messages()) {
    SCOPED_TRACE(expected.full_name);
    const gp::Descriptor* d = Pool()->FindMessageTypeByName(expected.full_name);
    ASSERT_NE(d, nullptr) << "message missing";
    EXPECT_EQ(d->file()->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    // An exact count means an added field fails the test, not only a renamed or removed one.
    EXPECT_EQ(d->field_count(), static_cast<int>(expected.fields.size())) << "field count";
    // proto3 optional fields get synthetic oneofs, so this also rejects a field turned optional.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (const Field& want : expected.fields) {
      SCOPED_TRACE(want.name);
      // Fields are found by name, so a renamed field reports as missing, and a renumbered one
      // fails the number check.
      const gp::FieldDescriptor* f = d->FindFieldByName(want.name);
      ASSERT_NE(f, nullptr) << "field missing";
      EXPECT_EQ(f->number(), want.number);
      EXPECT_EQ(Describe(f), want.type);
      EXPECT_EQ(f->options().deprecated(), want.deprecated);
      // The JSON name must be the default derived from the field name, so a json_name option would
      // fail the test.
      EXPECT_EQ(f->json_name(), LowerCamel(want.name));
    }
  }
}

TEST(ProtoContractTest, EnumsMatch) {
  for (const auto& [full_name, values] : Enums()) {
    SCOPED_TRACE(full_name);
    const gp::EnumDescriptor* e = Pool()->FindEnumTypeByName(full_name);
    ASSERT_NE(e, nullptr) << "enum missing";
    EXPECT_EQ(e->value_count(), static_cast<int>(values.size())) << "value count";
    for (const auto& [name, number] : values) {
      SCOPED_TRACE(name);
      const gp::EnumValueDescriptor* v = e->FindValueByName(name);
      ASSERT_NE(v, nullptr) << "value missing";
      EXPECT_EQ(v->number(), number);
    }
  }
}

TEST(ProtoContractTest, ServicesMatch) {
  std::map<std::string, int> methods_per_service;
  for (const ExpectedMethod& expected : Methods()) {
    SCOPED_TRACE(expected.path);
    // The path must start with a slash. The service is the text between the slashes and the method
    // the text after the last one. For example,
    // "/quorvane.sluice.internal.SluiceService/SendMessage" gives
    // "quorvane.sluice.internal.SluiceService" and "SendMessage".
    ASSERT_EQ(expected.path.front(), '/');
    const auto slash = expected.path.rfind('/');
    const std::string service = expected.path.substr(1, slash - 1);
    const std::string method = expected.path.substr(slash + 1);
    // The per-service counts feed the check after the loop.
    ++methods_per_service[service];
    const gp::ServiceDescriptor* s = Pool()->FindServiceByName(service);
    ASSERT_NE(s, nullptr) << "service missing";
    const gp::MethodDescriptor* m = s->FindMethodByName(method);
    ASSERT_NE(m, nullptr) << "method missing";
    // Rebuilding the path from the descriptors confirms the exact string gRPC uses on the wire.
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(), expected.path);
    EXPECT_EQ(m->input_type()->full_name(), expected.request);
    EXPECT_EQ(m->output_type()->full_name(), expected.response);
    EXPECT_EQ(m->client_streaming(), expected.client_streaming);
    EXPECT_EQ(m->server_streaming(), expected.server_streaming);
  }
  // Each service may have only the listed methods, so a method added in the schema fails here.
  // Every service was already found in the loop, since an ASSERT failure ends the test before this
  // point.
  for (const auto& [service, count] : methods_per_service) {
    EXPECT_EQ(Pool()->FindServiceByName(service)->method_count(), count) << service;
  }
}

TEST(ProtoContractTest, SchemaFilesAndPackages) {
  for (const ExpectedFile& expected : Files()) {
    SCOPED_TRACE(expected.path);
    // FindFileByName matches the compiled path exactly, so moving or renaming a .proto fails here.
    const gp::FileDescriptor* f = Pool()->FindFileByName(expected.path);
    ASSERT_NE(f, nullptr) << "schema file missing";
    EXPECT_EQ(f->package(), expected.package);
    const gp::Descriptor* d = Pool()->FindMessageTypeByName(expected.holds);
    ASSERT_NE(d, nullptr);
    // The type must be defined in this very file, not only in the package.
    EXPECT_EQ(d->file(), f);
  }
}

// Nothing beyond the table may be defined in the files that hold the contract's types: an extra
// message, enum or service there is as much a contract change as a renamed one.
TEST(ProtoContractTest, NoUnlistedDefinitions) {
  // The files checked are those defining at least one listed message. Every message and enum in
  // them must be listed, including nested ones, and every service in them must appear in the
  // method table.
  std::set<std::string> messages;
  std::set<const gp::FileDescriptor*> files;
  for (const ExpectedMessage& expected : Messages()) {
    messages.insert(expected.full_name);
    const gp::Descriptor* d = Pool()->FindMessageTypeByName(expected.full_name);
    ASSERT_NE(d, nullptr) << expected.full_name;
    files.insert(d->file());
  }
  std::set<std::string> enums;
  for (const auto& [name, values] : Enums()) enums.insert(name);
  std::set<std::string> services;
  for (const ExpectedMethod& expected : Methods()) {
    services.insert(expected.path.substr(1, expected.path.rfind('/') - 1));
  }

  std::vector<const gp::Descriptor*> pending;
  for (const gp::FileDescriptor* f : files) {
    SCOPED_TRACE(f->name());
    // Each contract file must import nothing.
    EXPECT_EQ(f->dependency_count(), 0) << "the contract imports no other schema";
    for (int i = 0; i < f->message_type_count(); ++i) pending.push_back(f->message_type(i));
    for (int i = 0; i < f->enum_type_count(); ++i) {
      EXPECT_TRUE(enums.contains(f->enum_type(i)->full_name())) << f->enum_type(i)->full_name();
    }
    for (int i = 0; i < f->service_count(); ++i) {
      EXPECT_TRUE(services.contains(f->service(i)->full_name())) << f->service(i)->full_name();
    }
  }
  // Messages are walked depth first, so types nested at any depth are checked too.
  while (!pending.empty()) {
    const gp::Descriptor* d = pending.back();
    pending.pop_back();
    // Map entry messages are generated for map fields such as Message.headers and have no table
    // entry, so they are skipped along with their contents.
    if (d->options().map_entry()) continue;
    EXPECT_TRUE(messages.contains(d->full_name())) << d->full_name();
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
    for (int i = 0; i < d->enum_type_count(); ++i) {
      EXPECT_TRUE(enums.contains(d->enum_type(i)->full_name())) << d->enum_type(i)->full_name();
    }
  }
}

// Checks that map values holding repeated strings survive a round trip, including an empty string
// in the middle of the list and the order of the values.
TEST(ProtoContractTest, MapAndRepeatedFieldsRoundTrip) {
  using quorvane::orvixclient::plugins::Message;
  Message in;
  (*in.mutable_headers())["qv-vellum-content-type"].add_values("health-check-request");
  auto& multi = (*in.mutable_headers())["x-multi"];
  multi.add_values("first");
  multi.add_values("");
  multi.add_values("third");
  // The length-taking constructor keeps the leading zero byte, which constructing from a C string
  // would stop at, so the bytes field is tested with all three bytes.
  in.set_payload(std::string("\x00\x01\xff", 3));

  std::string wire;
  ASSERT_TRUE(in.SerializeToString(&wire));
  Message out;
  ASSERT_TRUE(out.ParseFromString(wire));
  // Exactly two keys come back, so parsing added no entry and merged none.
  ASSERT_EQ(out.headers().size(), 2u);
  EXPECT_THAT(out.headers().at("qv-vellum-content-type").values(),
              testing::ElementsAre("health-check-request"));
  EXPECT_THAT(out.headers().at("x-multi").values(), testing::ElementsAre("first", "", "third"));
  EXPECT_EQ(out.payload(), std::string("\x00\x01\xff", 3));
}

// Checks a round trip of the registration host info: the order of the repeated field, a map entry
// and a named enum value.
TEST(ProtoContractTest, HostInfoRoundTripKeepsMapAndRepeated) {
  using quorvane::orvix::service::contract::internal::OrvixClientHostInfo;
  OrvixClientHostInfo in;
  in.add_mac_addresses("00:11:22:33:44:55");
  in.add_mac_addresses("66:77:88:99:aa:bb");
  (*in.mutable_kubernetes_environment())["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
  in.set_cloud_provider(
      quorvane::orvix::service::contract::internal::ORVIX_CLIENT_CLOUD_PROVIDER_GCP);

  OrvixClientHostInfo out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_THAT(out.mac_addresses(), testing::ElementsAre("00:11:22:33:44:55", "66:77:88:99:aa:bb"));
  EXPECT_EQ(out.kubernetes_environment().at("KUBERNETES_SERVICE_HOST"), "10.0.0.1");
  EXPECT_EQ(out.cloud_provider(),
            quorvane::orvix::service::contract::internal::ORVIX_CLIENT_CLOUD_PROVIDER_GCP);
}

// Status codes outside the named values survive parsing (proto3 enums are open), so a code an
// instance sends between 15 and 252 reaches the health report unchanged.
TEST(ProtoContractTest, UnnamedStatusCodeSurvivesRoundTrip) {
  quorvane::orvixclient::messages::HealthCheckResponse in;
  // 100 is outside the named values but in the open range the existing comment describes.
  in.set_status_code(
      static_cast<quorvane::orvixclient::messages::HealthCheckResponse::StatusCode>(100));
  quorvane::orvixclient::messages::HealthCheckResponse out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(out.status_code()), 100);
}

// The generated mocks are what the services' tests stub the cloud with; make sure they build.
TEST(ProtoContractTest, MocksAreUsable) {
  // A stub is constructed for each of the five services with client mocks; the registration call
  // alone is also driven through gmock.
  quorvane::orvixclient::plugins::MockPluginsServiceStub plugins;
  quorvane::sluice::internal::MockSluiceServiceStub sluice;
  quorvane::orvix::service::contract::internal::MockOrvixClientServiceStub orvix;
  quorvane::orvix::configurationservice::contract::internal::MockConfigurationExternalServiceStub
      cfg;
  quorvane::orvix::mailbox::service::contract::internal::MockMailboxClientServiceStub mailbox;

  using quorvane::orvix::service::contract::internal::RegisterClientResponse;
  // The action fills the response the way a server would, and the call with an empty request must
  // return it with OK.
  EXPECT_CALL(orvix, RegisterClient)
      .WillOnce([](grpc::ClientContext*, const auto&, RegisterClientResponse* response) {
        response->set_result("token");
        return grpc::Status::OK;
      });
  grpc::ClientContext ctx;
  RegisterClientResponse response;
  EXPECT_TRUE(orvix.RegisterClient(&ctx, {}, &response).ok());
  EXPECT_EQ(response.result(), "token");
}

}  // namespace
