/*
 * Defines the options, usage lines and start-up of every orvixclient-util command, and builds the
 * table that dispatch uses. Each command registers its options on its own FlagSet in its
 * constructor, parses them in Init, where it also sets up logging as its output needs, and then
 * does its work in Run. SystemdRunCommand holds a separate instance of the command it wraps and
 * keeps the raw arguments for it. For the restart, stop and disable wrappers it also initialises
 * that instance with them. NewCommandTable constructs each command once, and results are written
 * to the stream it is given.
 */
#include "orvixclient-util/commands.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "base/clock.h"
#include "build/version.h"
#include "cli/logging.h"
#include "core/util.h"
#include "host/container.h"
#include "host/system_facts.h"
#include "log/logger.h"
#include "orvixclient-util/elevated.h"
#include "orvixclient-util/frame.h"
#include "orvixclient-util/update.h"

namespace orvix::utilcmd {
namespace {

constexpr char kSerialNumberHelp[] = "Show Machine serial number";
constexpr char kUpdateHelp[] = "Update the orvixclient";
constexpr char kUtilCleanupHelp[] = "Remove copy of orvixclient-util instance from ProgramData";
constexpr char kRunElevatedHelp[] = "Run a cmd from a plugin manifest with elevated privileges";
constexpr char kSetCapHelp[] = "Command for setting capabilities of a binary file";
constexpr char kCollectLogsHelp[] = "Command for collecting client log files";

constexpr char kPluginNameHelp[] = "Plugin name which requires elevated privileges";
constexpr char kVersionOptionHelp[] = "Version of the plugin manifest which contains the command";
constexpr char kCmdHashHelp[] = "Calculated hash for the elevated cmd to run";
constexpr char kPathHelp[] = "Specifies a path to a file that's capabilities should be modified";
constexpr char kCapabilityHelp[] = "Specifies what capability should be set for a file";

constexpr char kFilterHelp[] =
    "Set the filter for files to collect, ex: 'orvixclient' will get all log files matching "
    "orvixclient (default: all files with '.' in the log directory)";
constexpr char kCollectLogDirHelp[] =
    "Set the Orvix Client logging directory to collect logs from (default: "
    "/var/log/quorvane/orvixclient or C:\\ProgramData\\Quorvane\\ORVIXClient\\log)";
constexpr char kWorkDirHelp[] = "Set working directory path";
constexpr char kScopeHelp[] = "Set what should be included in the archive (default: all)";
constexpr char kPluginIdHelp[] =
    "Specifies a plugin to collect logs from (needed when scope=plugin and scope=instance)";
constexpr char kInstanceIdHelp[] = "Specifies a plugin instance to collect logs from";
constexpr char kOutFileHelp[] =
    "Set where the archive should be placed (default: "
    "/opt/quorvane/orvixclient/var/outbox/orvixlogs_<timestamp>.zip or "
    "C:\\ProgramData\\Quorvane\\ORVIXClient\\outbox\\orvixlogs_<timestamp>.zip)";

constexpr char kMaxFilesHelp[] =
    "Pack at most this many files, the newest first; the others are named in the output";
constexpr char kMaxSizeHelp[] =
    "Pack at most this much (e.g. 2GiB), the newest files first; the others are named in the "
    "output";

constexpr const char* kScopeExplanations[] = {
    "all - collects logs for all plugin instances and for the Orvix Client",
    "client - collects only logs of the Orvix Client",
    "plugins - collects logs of all plugins and their instances",
    "plugin - collects logs of all instances of a specific plugin",
    "instance - collect logs of a particular plugin instance",
};

}  // namespace

// The help strings are empty; of the commands here, only InitServiceCommand lists these options in
// its usage.
void AddLogOptions(cli::FlagSet& flags, LogOptions* options) {
  flags.StringVar(&options->level, "log-level", "info", "");
  flags.StringVar(&options->dir, "log-dir", "", "");
}

// The lambda calls Usage only when the parser reports, after construction, so the virtual call
// reaches the derived command's override. The FlagSet holding the lambda is a member, so it never
// outlives this.
FlagCommand::FlagCommand(const std::string& name) : flags_(name) {
  // Help and parse errors show this command's lines of the usage screen.
  flags_.SetUsage([this](std::ostream& out) { Usage(out); });
}

// sn

base::Status SerialNumberCommand::Init(const std::vector<std::string>& args) {
  // sn registers no options of its own.
  return flags_.Parse(args);
}

base::Status SerialNumberCommand::Run() {
  // The agent takes standard output as the answer, so log entries go to standard error, which it
  // passes through.
  log::Logger()->SetOutput(std::make_shared<log::FdWriter>(2));
  // Reads below the real filesystem root, using the process environment.
  return WriteSerialNumber(out_, "/", base::LookupEnv);
}

base::Status WriteSerialNumber(std::ostream& out, const std::string& root, base::EnvLookup env) {
  host::ContainerInfo container({.root = root, .env = std::move(env)});
  // A readable container identifier wins even where a product serial also exists, so inside such a
  // container the firmware is never asked.
  if (host::Probed id = container.ReadContainerInstanceID(); !id.value.empty()) {
    out << "container:" << id.value << '\n';
    return {};
  }
  auto serial = host::ReadProductSerial(root);
  if (!serial) {
    // "unknown" is written before the error is returned, so standard output always carries one
    // line.
    out << "unknown\n";
    return serial.error();
  }
  out << *serial << '\n';
  return {};
}

void SerialNumberCommand::Usage(std::ostream& out) const {
  cli::PrintCommandLine(out, "sn", kSerialNumberHelp);
}

// update

UpdateCommand::UpdateCommand() : FlagCommand("update") {
  flags_.StringVar(&config_file_, "config-file", "", "");
  flags_.StringVar(&dynamic_config_, "dynamic-config", "", "");
  flags_.StringVar(&local_config_, "local-config", "", "");
  // work-dir defaults to ".", unlike run-elevated and collect-logs, whose default is empty.
  flags_.StringVar(&work_dir_, "work-dir", ".", "");
  AddLogOptions(flags_, &log_);
}

base::Status UpdateCommand::Init(const std::vector<std::string>& args) {
  ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
  // A parse error returns before logging is set up.
  return SetupLog(log_.dir, log_.level);
}

base::Status UpdateCommand::Run() {
  UpdateOptions options{.config_file = config_file_,
                        .dynamic_config = dynamic_config_,
                        .local_config = local_config_,
                        .work_dir = work_dir_,
                        .log_dir = log_.dir};
  // A root caller (the transient unit of systemd-run-update) names the user it acts for.
  if (::getuid() == 0) {
    // Besides the real-uid check above, secure_getenv also yields null whenever glibc treats the
    // process as running in secure-execution mode.
    if (const char* uid = ::secure_getenv(kUpdateCallerEnv); uid != nullptr) {
      char* end = nullptr;
      // Only a full decimal number is taken. "1000" sets caller_uid to 1000, while "", "abc" or
      // "12a" leave it unset, because end either never moved or does not reach the terminator.
      const unsigned long v = std::strtoul(uid, &end, 10);
      if (end != uid && *end == '\0') options.caller_uid = static_cast<uid_t>(v);
    }
  }
  return RunUpdate(options);
}

void UpdateCommand::Usage(std::ostream& out) const {
  cli::PrintCommandLine(out, "update", kUpdateHelp);
}

// util-cleanup

UtilCleanupCommand::UtilCleanupCommand() : FlagCommand("util-cleanup") {
  flags_.StringVar(&config_file_, "config-file", "", "");
  flags_.StringVar(&dynamic_config_, "dynamic-config", "", "");
  flags_.StringVar(&work_dir_, "work-dir", ".", "");
  AddLogOptions(flags_, &log_);
}

base::Status UtilCleanupCommand::Init(const std::vector<std::string>& args) {
  ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
  return SetupLog(log_.dir, log_.level);
}

base::Status UtilCleanupCommand::Run() {
  log::Logger()->Info("Removing copy of orvixclient-util from ProgramData");
  base::Status last;
  // Up to 10 tries, with a 5-second sleep before each retry: at most 9 sleeps, or 45 seconds of
  // waiting in all.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (attempt > 1) {
      log::Logger()
          ->WithField("attempt", attempt)
          .Debug("Try to remove orvixclient-util.exe from ProgramData");
      base::SystemClock().SleepFor(std::chrono::seconds(5), {});
    }
    last = core::RemoveCopyOfUtilInstance();
    // A Status converts to true on success, and the first success ends the loop.
    if (last) break;
  }
  // After the last failed try, only that try's error is logged and returned.
  if (!last) {
    log::Logger()->WithError(last.error()).Error("failed to remove clean util instance");
    return last;
  }
  log::Logger()->Info("orvixclient-util is removed from ProgramData");
  return {};
}

void UtilCleanupCommand::Usage(std::ostream& out) const {
  cli::PrintCommandLine(out, "util-cleanup", kUtilCleanupHelp);
}

// run-elevated, set-cap

ElevatedCommand::ElevatedCommand(Kind kind)
    : FlagCommand(kind == Kind::kSetCap ? "set-cap" : "run-elevated"), kind_(kind) {
  flags_.StringVar(&config_file_, "config-file", "", "");
  flags_.StringVar(&dynamic_config_, "dynamic-config", "", "");
  flags_.StringVar(&local_config_, "local-config", "", "");
  flags_.StringVar(&plugin_name_, "plugin-name", "", kPluginNameHelp);
  flags_.StringVar(&version_, "version", "", kVersionOptionHelp);
  flags_.StringVar(&cmd_hash_, "cmd-hash", "", kCmdHashHelp);
  flags_.StringVar(&work_dir_, "work-dir", "", "");
  AddLogOptions(flags_, &log_);
  // path and capability are registered only for set-cap, so run-elevated's parser does not know
  // them.
  if (kind_ == Kind::kSetCap) {
    flags_.StringVar(&path_, "path", "", kPathHelp);
    flags_.StringVar(&capability_, "capability", "", kCapabilityHelp);
  }
}

// Kept in step with the name given to the FlagSet in the constructor.
std::string ElevatedCommand::Name() const {
  return kind_ == Kind::kSetCap ? "set-cap" : "run-elevated";
}

base::Status ElevatedCommand::Init(const std::vector<std::string>& args) {
  ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
  // Standard output only: the agent captures it into its own log.
  return cli::SetLogLevel(log_.level);
}

base::Status ElevatedCommand::Run() {
  // Every option is passed on as given, including the log directory, although Init never sets up
  // logging there. any_flag reports whether NFlagsSet counted any option.
  return RunElevated({.set_cap = kind_ == Kind::kSetCap,
                      .any_flag = flags_.NFlagsSet() > 0,
                      .config_file = config_file_,
                      .dynamic_config = dynamic_config_,
                      .local_config = local_config_,
                      .plugin_name = plugin_name_,
                      .version = version_,
                      .cmd_hash = cmd_hash_,
                      .work_dir = work_dir_,
                      .log_dir = log_.dir,
                      .path = path_,
                      .capability = capability_});
}

void ElevatedCommand::Usage(std::ostream& out) const {
  // Only the plugin-related options are listed; the config, work-dir and log options are accepted
  // but not shown.
  if (kind_ == Kind::kSetCap) {
    cli::PrintCommandLine(out, "set-cap", kSetCapHelp);
  } else {
    cli::PrintCommandLine(out, "run-elevated", kRunElevatedHelp);
  }
  cli::PrintOptionLine(out, "-plugin-name", kPluginNameHelp);
  cli::PrintOptionLine(out, "-version", kVersionOptionHelp);
  cli::PrintOptionLine(out, "-cmd-hash", kCmdHashHelp);
  if (kind_ == Kind::kSetCap) {
    cli::PrintOptionLine(out, "-path", kPathHelp);
    cli::PrintOptionLine(out, "-capability", kCapabilityHelp);
    // Fixed left pads place the capability list beneath the option lines.
    out << cli::PadLeft("Capability options:", 52) << '\n';
    out << cli::PadLeft("cap_net_raw+ep", 56) << '\n';
  }
}

// collect-logs

CollectLogsCommand::CollectLogsCommand() : FlagCommand("collect-logs") {
  // The default "." is the filter the help text describes as every file with a dot in its name.
  flags_.StringVar(&filter_, "filter", ".", kFilterHelp);
  flags_.StringVar(&log_dir_, "log-dir", "", kCollectLogDirHelp);
  flags_.StringVar(&log_level_, "log-level", "info", "");
  flags_.StringVar(&work_dir_, "work-dir", "", kWorkDirHelp);
  // "all" is the default; Run checks the value against its own scope table, not the parser.
  flags_.StringVar(&scope_, "scope", "all", kScopeHelp);
  flags_.StringVar(&plugin_id_, "plugin-id", "", kPluginIdHelp);
  flags_.StringVar(&instance_id_, "instance-id", "", kInstanceIdHelp);
  flags_.StringVar(&out_file_, "out-file", "", kOutFileHelp);
  // Run refuses values below 1.
  flags_.IntVar(&max_files_, "max-files", 10000, kMaxFilesHelp);
  // Kept as text and parsed in Run, so a bad size is reported there rather than by the parser.
  flags_.StringVar(&max_size_, "max-size", "2GiB", kMaxSizeHelp);
}

base::Status CollectLogsCommand::Init(const std::vector<std::string>& args) {
  ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
  // Only the level is applied, because here -log-dir names the directory to collect from, not
  // where to log.
  return cli::SetLogLevel(log_level_);
}

void CollectLogsCommand::Usage(std::ostream& out) const {
  cli::PrintCommandLine(out, "collect-logs", kCollectLogsHelp);
  cli::PrintOptionLine(out, "-filter", kFilterHelp);
  cli::PrintOptionLine(out, "-log-dir", kCollectLogDirHelp);
  cli::PrintOptionLine(out, "-work-dir", kWorkDirHelp);
  cli::PrintOptionLine(out, "-out-file", kOutFileHelp);
  cli::PrintOptionLine(out, "-scope", kScopeHelp);
  // Fixed indents of 33 and 37 columns set the scope list under the -scope line.
  out << std::string(33, ' ') << "Scope options:\n";
  for (const char* line : kScopeExplanations) out << std::string(37, ' ') << line << '\n';
  cli::PrintOptionLine(out, "-plugin-id", kPluginIdHelp);
  cli::PrintOptionLine(out, "-instance-id", kInstanceIdHelp);
  cli::PrintOptionLine(out, "-max-files", kMaxFilesHelp);
  cli::PrintOptionLine(out, "-max-size", kMaxSizeHelp);
}

// client-restart, client-stop, client-disable

ClientServiceCommand::ClientServiceCommand(std::string name, std::string help)
    : FlagCommand(name), name_(std::move(name)), help_(std::move(help)) {
  // These commands take only the two log options.
  AddLogOptions(flags_, &log_);
}

base::Status ClientServiceCommand::Init(const std::vector<std::string>& args) {
  ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
  return SetupLog(log_.dir, log_.level);
}

void ClientServiceCommand::Usage(std::ostream& out) const {
  cli::PrintCommandLine(out, name_, help_);
}

// systemd-run-*

SystemdRunCommand::SystemdRunCommand(std::string name, std::unique_ptr<cli::Command> wrapped,
                                     bool init_wrapped)
    : name_(std::move(name)), wrapped_(std::move(wrapped)), init_wrapped_(init_wrapped) {}

base::Status SystemdRunCommand::Init(const std::vector<std::string>& args) {
  // The arguments are kept for passing on even when the wrapped command is not initialised.
  args_ = args;
  // With init_wrapped false, the arguments are not parsed in Init, so bad options do not fail
  // here.
  if (init_wrapped_) return wrapped_->Init(args);
  return {};
}

// init-restart, init-stop, init-disable

InitServiceCommand::InitServiceCommand(std::string name, std::string help)
    : FlagCommand(name), name_(std::move(name)), help_(std::move(help)) {
  AddLogOptions(flags_, &log_);
}

base::Status InitServiceCommand::Init(const std::vector<std::string>& args) {
  ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
  return SetupLog(log_.dir, log_.level);
}

void InitServiceCommand::Usage(std::ostream& out) const {
  cli::PrintCommandLine(out, name_, help_);
  // These two lines show the options added by AddLogOptions, whose help is empty.
  cli::PrintOptionLine(out, "-log-dir", "");
  cli::PrintOptionLine(out, "-log-level", "");
}

// Every command, including each one wrapped by systemd-run-*, is a fresh instance, so the wrapped
// copies share no parsed state with their plain counterparts.
cli::CommandTable NewCommandTable(std::ostream& out) {
  constexpr char kRestartHelp[] = "Restart Client Service";
  constexpr char kStopHelp[] = "Stop Client Service";
  constexpr char kDisableHelp[] = "Disable Client Service";
  cli::CommandTable table;
  table.push_back(std::make_unique<cli::VersionCommand>(out, build::kVersion));
  table.push_back(std::make_unique<SerialNumberCommand>(out));
  table.push_back(std::make_unique<UpdateCommand>());
  table.push_back(std::make_unique<UtilCleanupCommand>());
  // The only wrapper created with init_wrapped false.
  table.push_back(std::make_unique<SystemdRunCommand>(
      "systemd-run-update", std::make_unique<UpdateCommand>(), /*init_wrapped=*/false));
  table.push_back(std::make_unique<ElevatedCommand>(ElevatedCommand::Kind::kRunElevated));
  table.push_back(std::make_unique<CollectLogsCommand>());
  table.push_back(std::make_unique<ClientServiceCommand>("client-restart", kRestartHelp));
  table.push_back(std::make_unique<ClientServiceCommand>("client-stop", kStopHelp));
  table.push_back(std::make_unique<ClientServiceCommand>("client-disable", kDisableHelp));
  // Each wrapped instance gets the same name and help as the plain command, so the wrapper's usage
  // line repeats that command's.
  table.push_back(std::make_unique<SystemdRunCommand>(
      "systemd-run-restart", std::make_unique<ClientServiceCommand>("client-restart", kRestartHelp),
      /*init_wrapped=*/true));
  table.push_back(std::make_unique<SystemdRunCommand>(
      "systemd-run-stop", std::make_unique<ClientServiceCommand>("client-stop", kStopHelp),
      /*init_wrapped=*/true));
  table.push_back(std::make_unique<SystemdRunCommand>(
      "systemd-run-disable", std::make_unique<ClientServiceCommand>("client-disable", kDisableHelp),
      /*init_wrapped=*/true));
  // set-cap comes after the systemd-run-* entries, so the usage screen lists it there.
  table.push_back(std::make_unique<ElevatedCommand>(ElevatedCommand::Kind::kSetCap));
  table.push_back(std::make_unique<InitServiceCommand>(
      "init-restart", "Restart orvixclient service on init based Linux systems"));
  table.push_back(std::make_unique<InitServiceCommand>(
      "init-stop", "Stop orvixclient service on init based Linux systems"));
  table.push_back(std::make_unique<InitServiceCommand>(
      "init-disable", "Disable orvixclient service on init based Linux systems"));
  return table;
}

}  // namespace orvix::utilcmd
