/*
 * Runs the client agent from the command line. Main blocks the shutdown signals and installs a
 * default logger, then resolves the program directory. It then dispatches the remaining arguments
 * over a table holding a version command, a start command and a no-op command. StartCommand binds
 * its flags to an options struct: Init parses them and points logging at files, and Run reads the
 * parsed values. Run may take a pid-file lock, then runGuarded loads every configuration file,
 * applies the command-line overrides, builds the service, reloads logging for the service's
 * environment and runs it. Run releases the lock after runGuarded returns, whether it succeeded or
 * not.
 */
#include "agent/commands.h"

#include <functional>
#include <iostream>
#include <optional>

#include "agent/service.h"
#include "build/version.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "cli/pidfile.h"
#include "config/config.h"
#include "core/paths.h"
#include "log/logger.h"
#include "log/setup.h"

namespace orvix::agent {
namespace {

// Help text for the start options, keyed by name with the leading dash; HelpOf finds entries here
// by that key, and the usage screen prints the whole list.
const cli::UsageOption kStartOptions[] = {
    {"-work-dir", "Set working directory path"},
    {"-config", "Set configuration file path (optional)"},
    {"-dynamic-config", "Set dynamic configuration file path (optional)"},
    {"-pid-file", "Set pid file (optional)"},
    {"-log-level", "Logging level: fatal, error, warn, info, debug, trace. (default: debug)"},
    {"-log-format", "Logging format: text, json. (default: text)"},
    {"-log-dir", "Logs directory path. Changes logging output from stdout to file"},
    {"-log-max-count", "Maximal number of log files to keep (0=keep all). (default: 10)"},
    {"-log-max-age",
     "Maximal age of log files in days before they are deleted. (default: 0=never)"},
    {"-log-max-size", "Maximal size of log files in MBs before they are rotated. (default: 5 MB)"},
    {"-log-to-stdout",
     "Allows logs to be written out to stdout in addition to the file specified in the "
     "configuration. (default: false)"},
    {"-plugin-svc-port",
     "Set the Plugin Service GRPC Listen Port instead of randomly available one"},
    {"-plugin-log-output", "Log Plugins' stdout & stderr to Orvix Client log"},
    {"-disable-client-auto-update", "Disable Orvix Client auto update process. (default: false)"},
};

// Linear scan of kStartOptions; a name with no entry yields an empty help string.
std::string HelpOf(std::string_view option) {
  for (const auto& o : kStartOptions) {
    if (o.name == option) return std::string(o.help);
  }
  return "";
}

// The slot of a platform service command this platform does not have.
class NoopCommand : public cli::Command {
 public:
  base::Status Init(const std::vector<std::string>&) override { return {}; }
  std::string Name() const override { return ""; }
  base::Status Run() override { return {}; }
  void Usage(std::ostream&) const override {}
};

// Raw flag values. An empty string, zero or false means the flag was not given, and runGuarded
// then keeps the value from the configuration files.
struct options {
  std::string configPath;
  std::string dynamicConfigPath;
  std::string localConfigPath;
  std::string workDir;
  std::string pidFile;
  std::string logLevel;
  std::string logFormat;
  std::string logDirPath;
  int logMaxCount = 0;
  int logMaxAge = 0;
  int logMaxSize = 0;
  bool logToStdout = false;
  int pluginSvcPort = 0;
  bool pluginLogOutput = false;
  bool disableClientAutoUpdate = false;
};

class StartCommand : public cli::Command {
 public:
  // Each flag writes straight into a field of opts_, and -pid-file defaults to
  // cli::kDefaultPidFile; -local-config gets no help text. The usage callback captures this, so
  // the command is used in place through its owning pointer.
  StartCommand(config::ProgramLocation where) : where_(std::move(where)), flags_("start") {
    flags_.StringVar(&opts_.pidFile, "pid-file", std::string(cli::kDefaultPidFile),
                     HelpOf("-pid-file"));
    flags_.StringVar(&opts_.configPath, "config", "", HelpOf("-config"));
    flags_.StringVar(&opts_.dynamicConfigPath, "dynamic-config", "", HelpOf("-dynamic-config"));
    flags_.StringVar(&opts_.localConfigPath, "local-config", "", "");
    flags_.StringVar(&opts_.workDir, "work-dir", "", HelpOf("-work-dir"));
    flags_.StringVar(&opts_.logLevel, "log-level", "", HelpOf("-log-level"));
    flags_.StringVar(&opts_.logFormat, "log-format", "", HelpOf("-log-format"));
    flags_.StringVar(&opts_.logDirPath, "log-dir", "", HelpOf("-log-dir"));
    flags_.IntVar(&opts_.logMaxCount, "log-max-count", 0, HelpOf("-log-max-count"));
    flags_.IntVar(&opts_.logMaxAge, "log-max-age", 0, HelpOf("-log-max-age"));
    flags_.IntVar(&opts_.logMaxSize, "log-max-size", 0, HelpOf("-log-max-size"));
    flags_.BoolVar(&opts_.logToStdout, "log-to-stdout", false, HelpOf("-log-to-stdout"));
    flags_.IntVar(&opts_.pluginSvcPort, "plugin-svc-port", 0, HelpOf("-plugin-svc-port"));
    flags_.BoolVar(&opts_.pluginLogOutput, "plugin-log-output", false,
                   HelpOf("-plugin-log-output"));
    flags_.BoolVar(&opts_.disableClientAutoUpdate, "disable-client-auto-update", false,
                   HelpOf("-disable-client-auto-update"));
    flags_.SetUsage([this](std::ostream& out) { Usage(out); });
  }

  std::string Name() const override { return "start"; }
  void Usage(std::ostream& out) const override {
    cli::PrintCommandLine(out, "start", "Start Orvix client manually");
  }

  base::Status Init(const std::vector<std::string>& args) override {
    // A parse failure returns before logging is touched. The configuration's environment is not
    // known yet, so logging is set up with the unknown environment's defaults.
    ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
    ORVIX_ASSIGN_OR_RETURN(log::Config logging, loggerSetup(base::Environment::kUnknown));
    return log::SetLogToFile(logging.LogDirPath, logging.LogMaxCount, logging.LogMaxSize,
                             logging.LogMaxAge, logging.LogToStdout);
  }

  base::Status Run() override {
    auto logger = log::Logger();
    // On success, allow holds whether several instances may run; when they may, no pid file is
    // used.
    auto allow = cli::AllowMultipleInstances();
    if (!allow) {
      logger->WithError(allow.error())
          .Error("Unable to determine if multiple instances of the client are allowed");
      return allow.error();
    }
    std::optional<cli::InstanceSentinel> sentinel;
    if (!*allow) {
      auto opened = cli::InstanceSentinel::Open(opts_.pidFile);
      // An open failure is turned into a Status, so one check covers both a failed open and a
      // failed lock.
      base::Status locked = opened ? opened->Lock() : base::Status(opened.error());
      if (!locked) {
        logger->WithError(locked.error())
            .Error("Probably another instance of the Orvix Client is running");
        // The file is ours to remove only once the guard was taken.
        return locked.error();
      }
      // The sentinel is kept only once the lock is held, so only a held lock is released after
      // runGuarded.
      sentinel = std::move(opened).value();
    }
    base::Status s = runGuarded();
    // Unlocked whatever runGuarded returned; its status is passed back unchanged.
    if (sentinel) sentinel->Unlock();
    return s;
  }

 private:
  // `loggerSetup`: the logging configuration of the file with the defaults of `env` and the
  // command-line overrides, applied; the defaults of the unknown environment when that fails.
  base::Result<log::Config> loggerSetup(base::Environment env) {
    log::Config overrides{.LogLevel = opts_.logLevel,
                          .LogFormat = opts_.logFormat,
                          .LogMaxCount = opts_.logMaxCount,
                          .LogMaxSize = opts_.logMaxSize,
                          .LogMaxAge = opts_.logMaxAge,
                          .LogDirPath = opts_.logDirPath,
                          .LogToStdout = opts_.logToStdout};
    // The file is found from -work-dir, -config and the executable's directory.
    std::string path = core::ConfigPath(opts_.workDir, opts_.configPath, where_.executable_dir);
    auto loaded = log::LoadLoggingConfig(path, env, overrides);
    // On failure, the error is logged at Info through the current logger. The fallback uses the
    // unknown environment's defaults, ignoring both env and the command-line overrides.
    if (loaded) return loaded;
    log::Logger()
        ->WithError(loaded.error())
        .Info("Failed to setup logger using provided configuration - falling back to defaults");
    log::Config defaults = log::DefaultConfig(base::Environment::kUnknown);
    if (!log::SetupLogger(defaults)) return base::Error("failed to initialize logger");
    return defaults;
  }

  base::Status runGuarded() {
    auto logger = log::Logger();
    auto loaded = config::LoadAllConfigs(where_, opts_.workDir, opts_.configPath,
                                         opts_.dynamicConfigPath, opts_.localConfigPath);
    if (!loaded) return loaded.error().Wrap("failed to load configuration");
    config::Config cfg = std::move(loaded).value();

    // Checksum of the configuration as loaded, taken before any override; the empty string is the
    // baseline passed for this first call.
    auto [checksum, unused] = config::ChecksumDiff(cfg, "");
    // Only flags that were given override a setting: a zero port or an empty directory leaves the
    // loaded value.
    if (!opts_.workDir.empty()) cfg.WorkDir = opts_.workDir;
    if (opts_.pluginSvcPort != 0) cfg.Plugins.SvcPort = opts_.pluginSvcPort;
    if (opts_.pluginLogOutput) cfg.Plugins.LogOutput = true;
    if (opts_.disableClientAutoUpdate) cfg.Autoupdate.DisableForClient = true;
    if (!opts_.logDirPath.empty()) cfg.Log.Dir = opts_.logDirPath;
    // Compared against the pre-override checksum, so the warning depends on whether the checksum
    // changed, not on whether a flag was passed.
    if (config::ChecksumDiff(cfg, checksum).second) {
      logger->Warn("Some of the config settings were overwritten with cmdline opts");
    }
    logger->WithField("version", build::kVersion)
        .WithField("config", config::ConfigText(cfg))
        .Info("Orvix Client Service starting");

    // Read before cfg is moved into the service, because cfg is not used after the move.
    const base::Environment env = cfg.Environment();
    auto svc = Service::NewService(std::string(build::kVersion), std::move(cfg), where_);
    if (!svc) return svc.error().Wrap("new service");
    // Logging is reloaded with the defaults of the configured environment, after the service has
    // been created.
    auto logging = loggerSetup(env);
    if (!logging) return logging.error().Wrap("failed to reload logging config");
    // The "stopped" message is logged only when Run returns success; an error is wrapped and
    // returned.
    if (auto s = (*svc)->Run(); !s) return s.error().Wrap("run service");
    log::Logger()->Info("Orvix Client Service stopped");
    return {};
  }

  config::ProgramLocation where_;
  options opts_;
  cli::FlagSet flags_;
};

}  // namespace

int Main(const std::vector<std::string>& argv, std::ostream& out) {
  // First of all, so that every thread inherits it: the shutdown signals are taken by the
  // service's signal task, never by a thread that happens to be interrupted.
  BlockShutdownSignals();
  // The getter captures one logger made here, so every log::Logger() call returns that same
  // instance until another getter is installed.
  log::SetLogger([logger = log::NewDefaultLogger()] { return logger; });
  // An empty argv falls back to this name, both for locating the program directory and for the
  // usage screen.
  const std::string program = argv.empty() ? "orvixclient" : argv[0];
  auto program_dir = core::ProgramDir(program);
  if (!program_dir) {
    log::Logger()->WithError(program_dir.error()).Error("Could not resolve the program directory");
    // Exits with 1 before any command is built or any argument is looked at.
    return 1;
  }
  cli::CommandTable table;
  table.push_back(std::make_unique<cli::VersionCommand>(out, build::kVersion));
  // The start command gets both the resolved program directory and the executable's directory.
  table.push_back(
      std::make_unique<StartCommand>(config::ProgramLocation{*program_dir, core::ExecutableDir()}));
  table.push_back(std::make_unique<NoopCommand>());
  // Drops the program name; an empty argv gives an empty argument list.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // Dispatch's result is the process exit code, and the callback prints the usage screen with the
  // option list and the command table.
  return cli::Dispatch(args, table, [&] {
    // Every option but -local-config is listed.
    cli::PrintUsageScreen(out, program, kStartOptions, table);
  });
}

}  // namespace orvix::agent
