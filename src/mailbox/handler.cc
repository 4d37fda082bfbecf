/*
 * Carries out messages taken from the mailbox, each under a kHandleTimeout deadline. HandleMessage
 * requires a content type, forwards anything addressed to a plugin other than the agent unchanged,
 * and dispatches the agent's own commands to private methods that log their failures instead of
 * returning them. Collect-logs validates every identifier that ends up in a path, builds the
 * collector's arguments, and then sends either the archive or a low-disk-space notice. Restart
 * walks the listed instances in order. Deactivation writes a flag file and re-registers, and only
 * a NotFound answer leads to stopping the plugins and disabling and stopping the service.
 */
#include "mailbox/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/util.h"
#include "log/logger.h"
#include "mailbox/messages/restart_plugin_instances.pb.h"
#include "orvix-client/messages/collect_logs.pb.h"
#include "vellum/headers.h"

namespace orvix::mailbox {
namespace {

namespace logspb = ::quorvane::orvixclient::messages;
namespace mbxpb = ::quorvane::orvix::mailbox::service::contract::internal::messages;

// The gRPC NotFound code, compared in deactivate against the RPC code of a failed registration.
constexpr int kGrpcNotFound = 5;

// Indexes the table in gRPC code order, so 14 gives "Unavailable"; an absent code, or one outside
// 0..16, gives "Unknown".
const char* RpcCodeName(std::optional<int> code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (!code || *code < 0 || *code >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[*code];
}

}  // namespace

// The checks run in order, so the first rule broken decides the message. A string of 201 "x" bytes
// fails on length, and 200 of them pass.
base::Status ValidLogsIdentifier(std::string_view id) {
  if (id.empty()) return base::Error("empty Identifier field");
  if (id.size() > kMaxLogsIdentifier) {
    return base::Errorf("Identifier field longer than %d bytes", kMaxLogsIdentifier);
  }
  // Embedded NUL bytes are checked explicitly because a string_view can hold them, while a C path
  // ends at the first one.
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return base::Errorf("Identifier field %q is not a plain file name", std::string(id));
  }
  return {};
}

// localtime_r follows the process time zone, and %Z prints its abbreviation. strftime returns 0
// when the text does not fit in buf, which leaves the date part empty.
std::string DeactivationFlagText(base::SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof(buf), "%A, %d-%b-%y %H:%M:%S %Z", &tm);
  return base::Sprintf("Orvix client deactivation time: %s \n", std::string(buf, n));
}

base::Status MessageHandler::HandleMessage(const base::Context& parent,
                                           const vellum::VellumMessage& msg,
                                           const base::ComponentID& plugin,
                                           const base::InstanceID& instance) {
  // Every step below runs under this deadline, including the forward to a plugin, and CancelOnExit
  // releases the deadline when the method returns.
  auto [ctx, cancel] = base::WithTimeout(parent, kHandleTimeout);
  base::CancelOnExit release(cancel);
  log::Logger()
      ->WithField("plugin_id", plugin.str())
      .WithField("instance_id", instance.str())
      .WithField("message_headers", nlohmann::json(msg.Headers.GetAllHeadersAsMap()))
      .WithField("payload_size", msg.Message.size())
      .Debug("Processing message received from mailbox");
  auto content_type = msg.Headers.GetValue(vellum::kContentType);
  // The content-type check comes before the plugin check, so a message meant for a plugin is also
  // refused without the header, with the lookup's own error.
  if (!content_type) {
    log::Logger()->Warn(base::Sprintf("Message from mailbox discarded because of missing %v header",
                                      vellum::kContentType));
    return content_type.error();
  }
  // Plugin messages are passed on as they are, whatever their content type, and the sender's
  // status becomes the result.
  if (plugin != base::AgentComponentID()) {
    return d_.internalMessageSender->SendMessageToPlugin(ctx, msg, plugin, instance);
  }
  if (*content_type == vellum::kCollectLogs) {
    collectLogs(ctx, msg);
  } else if (*content_type == vellum::kDeactivateClient) {
    deactivate(ctx);
  } else if (*content_type == vellum::kSyncConfiguration) {
    d_.syncTrigger->TriggerConfigSynchronization();
  } else if (*content_type == vellum::kRestartPluginInstances) {
    restartPluginInstances(msg);
  } else {
    log::Logger()
        ->WithField("content_type", *content_type)
        .Error("Message from mailbox discarded because of unknown content type");
  }
  // Agent commands always report success to the caller; each method below only logs what went
  // wrong.
  return {};
}

void MessageHandler::collectLogs(const base::Context& ctx, const vellum::VellumMessage& msg) {
  logspb::CollectLogsRequest req;
  const std::string_view payload = msg.Message.view();
  if (!req.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    log::Logger()->Error("Cannot unmarshal CollectLogsRequest message");
    return;
  }
  // The identifier becomes a file name in the outbox and the plugin and instance identifiers
  // parts of the path searched, all by a program running as root: nothing that could climb out
  // of its directory gets that far.
  base::Status valid = ValidLogsIdentifier(req.identifier());
  // These are the fixed leading arguments; the switch appends the scope word and its IDs. If no
  // logLevel function was given, the level is passed as "unknown".
  std::vector<std::string> args = {"-work-dir",  d_.workDir,
                                   "-log-dir",   d_.logDir,
                                   "-log-level", d_.logLevel ? d_.logLevel() : "unknown",
                                   "-scope"};
  switch (req.scope()) {
    case logspb::LOGS_COLLECTION_SCOPE_EVERYTHING:
      args.push_back("all");
      break;
    case logspb::LOGS_COLLECTION_SCOPE_ORVIX_CLIENT_ONLY:
      args.push_back("client");
      break;
    case logspb::LOGS_COLLECTION_SCOPE_PLUGIN:
      // An identifier error found earlier is kept, so the logged reason is the first problem
      // found.
      if (valid && !base::ComponentID::Valid(req.scope_plugin_id())) {
        valid = base::Errorf("invalid plugin id %q", req.scope_plugin_id());
      }
      args.insert(args.end(), {"plugin", "-plugin-id", req.scope_plugin_id()});
      break;
    case logspb::LOGS_COLLECTION_SCOPE_PLUGIN_INSTANCE:
      if (valid && !base::ComponentID::Valid(req.scope_plugin_id())) {
        valid = base::Errorf("invalid plugin id %q", req.scope_plugin_id());
      } else if (valid && !base::InstanceID::Valid(req.scope_plugin_instance_id())) {
        valid = base::Errorf("invalid instance id %q", req.scope_plugin_instance_id());
      }
      // For instance scope the instance ID comes before the plugin ID, e.g. "instance -instance-id
      // i1 -plugin-id acme.p".
      args.insert(args.end(), {"instance", "-instance-id", req.scope_plugin_instance_id(),
                               "-plugin-id", req.scope_plugin_id()});
      break;
    // An unsupported scope, such as the zero value, gets its own warning only when the identifier
    // is valid. Otherwise control falls to the invalid-request error below.
    default:
      if (valid) {
        log::Logger()->Warn(base::Sprintf("Logs collection scope of value %v is not supported",
                                          static_cast<int>(req.scope())));
        return;
      }
  }
  if (!valid) {
    log::Logger()->WithError(valid.error()).Error("Received invalid CollectLogsRequest");
    return;
  }
  // The validated identifier is used directly as the archive's base name, e.g. "req-1" becomes
  // "req-1.zip" in the outbox directory.
  const std::string out_file =
      core::ORVIXClientOutboxDir(d_.workDir) + "/" + req.identifier() + ".zip";
  if (auto s = d_.logsCollector->CollectLogs(ctx, out_file, args); !s) {
    log::Logger()->WithError(s.error()).Error("could not collect orvix client logs");
    // Is also matches an ErrNotEnoughSpace that has been wrapped, so only this cause sends the
    // notice; any other collection failure sends nothing.
    if (s.error().Is(core::ErrNotEnoughSpace())) {
      log::Logger()->Error("Not enough disk space for the logs");
      if (auto sent = d_.logsSender->SendLogsLowDiskSpace(ctx, req.identifier()); !sent) {
        log::Logger()->WithError(sent.error()).Error("could not send the low-disk-space message");
      }
    }
    return;
  }
  log::Logger()->Debug(base::Sprintf("Logs zipped to %s", out_file));
  // The archive is sent only after a successful collection, and a failed send is only logged.
  if (auto s = d_.logsSender->SendLogs(ctx, req.identifier(), out_file); !s) {
    log::Logger()->WithError(s.error()).Error("could not send the message with zipped orvix logs");
  }
}

void MessageHandler::restartPluginInstances(const vellum::VellumMessage& msg) {
  mbxpb::RestartPluginInstances req;
  const std::string_view payload = msg.Message.view();
  // A payload that does not parse drops the whole message, and no entry in it is acted on.
  if (!req.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    log::Logger()->Error("Failed to unmarshal RestartPluginInstances message");
    return;
  }
  // Entries run in the order listed, and a bad or failing entry only skips itself, so later
  // entries still run.
  for (const auto& entry : req.plugin_instances()) {
    // The agent's entry is matched by plain string comparison before any parsing, so its instance
    // ID is never looked at.
    if (entry.plugin_id() == base::AgentComponentID().str()) {
      // The status setter is fetched again here and may be null; in that case the restart goes
      // ahead without any status change.
      base::ClientStatusSetter* status = d_.clientStatusSetter ? d_.clientStatusSetter() : nullptr;
      if (status != nullptr) status->SetStatus(base::kStatusRestarting);
      if (auto s = d_.serviceManager->Restart(); !s) {
        log::Logger()->WithError(s.error()).Error("Client restart failed");
        // The agent goes on running: it is not restarting.
        if (status != nullptr) status->ClearStatus(base::kStatusRestarting);
      }
      continue;
    }
    auto plugin = base::ComponentID::Parse(entry.plugin_id());
    if (!plugin) {
      log::Logger()
          ->WithField("plugin_id", entry.plugin_id())
          .WithError(plugin.error())
          .Warn("Invalid plugin id received in RestartPluginInstances message");
      continue;
    }
    auto instance = base::InstanceID::Parse(entry.instance_id());
    if (!instance) {
      log::Logger()
          ->WithField("instance_id", entry.instance_id())
          .WithError(instance.error())
          .Warn("Invalid instance id received in RestartPluginInstances message");
      continue;
    }
    if (auto s = d_.pluginsRuntimeManager->RestartPluginInstance(*plugin, *instance); !s) {
      log::Logger()
          ->WithField("plugin_id", plugin->str())
          .WithField("instance_id", instance->str())
          .WithError(s.error())
          .Error("Plugin instance restart failed");
    }
  }
}

// Creates the flag only when it is absent. O_EXCL leaves an existing flag and its recorded time
// untouched, O_NOFOLLOW refuses a symbolic link in the final path component, and every failure
// ends as a warning, never a returned error.
void MessageHandler::writeDeactivationFlag() {
  auto path = core::ORVIXDeactivationFilePath(d_.workDir);
  if (!path) {
    log::Logger()->WithError(path.error()).Warn("Failed path to deactivated flag file");
    return;
  }
  core::UniqueFd fd(
      ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // An existing file is the expected case after an earlier deactivation message, so it is logged
  // at info level and nothing is rewritten.
  if (!fd && errno == EEXIST) {
    log::Logger()->WithField("path", *path).Info("Deactivated flag file exists");
    return;
  }
  base::Status written;
  if (!fd) {
    written = base::Error::FromErrno(errno, "open " + *path);
  } else {
    const std::string text = DeactivationFlagText(d_.clock->Now());
    // The mode is exact, whatever the umask.
    if (::fchmod(fd.get(), 0644) != 0 ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      written = base::Error::FromErrno(errno, "write " + *path);
    }
  }
  if (!written) {
    log::Logger()->WithError(written.error()).Warn("Failed to create deactivate flag file");
  }
}

void MessageHandler::deactivate(const base::Context& ctx) {
  // The flag is written before re-registration, so it exists whatever the cloud answers.
  writeDeactivationFlag();
  base::Status registered = d_.registerer->Register(ctx);
  // A successful registration means the cloud still knows this client, so the message belonged to
  // an earlier one.
  if (registered) {
    log::Logger()->Info(
        "Received deactivate-client message was meant for the previously disconnected client, "
        "skipping deactivation procedure...");
    return;
  }
  // A failure without an RPC code gives an empty optional, which never equals kGrpcNotFound. Such
  // a failure is therefore skipped as well and logged with the name "Unknown".
  std::optional<int> code = registered.error().RpcCode();
  if (code != kGrpcNotFound) {
    log::Logger()
        ->WithError(registered.error())
        .Info(base::Sprintf("Reregistration performed after deactivate-client message returned "
                            "%s status code instead of %s, skipping deactivation procedure...",
                            RpcCodeName(code), "NotFound"));
    return;
  }
  // All three steps run in order even after one fails, and failed records whether any of them did.
  bool failed = false;
  if (auto s = d_.pluginsRuntimeManager->StopPluginsInstances(); !s) {
    log::Logger()->WithError(s.error()).Error("Failed to stop plugins");
    failed = true;
  }
  if (auto s = d_.serviceManager->Disable(); !s) {
    log::Logger()->WithError(s.error()).Error("Failed to disable client service");
    failed = true;
  }
  if (auto s = d_.serviceManager->Stop(); !s) {
    log::Logger()->WithError(s.error()).Error("Failed to stop client");
    failed = true;
  }
  // Nothing else will end the agent: it shuts down in order itself and exits with 0.
  if (failed && d_.terminate) d_.terminate();
}

}  // namespace orvix::mailbox
