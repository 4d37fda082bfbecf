/*
 * Builds and runs the control program's command table. Every command except `version` derives from
 * StoreCommand, which registers the shared options and at most one option of its own in one
 * FlagSet. Its Init parses the arguments and then sets up the log file. Its Run checks the
 * options, resolves the dynamic config path and calls the subclass's Apply, which performs one
 * config store operation and reports it through Report. Main installs a plain stdout logger before
 * dispatching, because nothing has set up a log file until a command's Init runs.
 */
#include "ctl/ctl.h"

#include <functional>
#include <iostream>
#include <variant>

#include "base/uuid.h"
#include "build/version.h"
#include "cli/flags.h"
#include "cli/logging.h"
#include "config/dynamic.h"
#include "core/paths.h"
#include "log/logger.h"

namespace orvix::ctl {
namespace {

// Every StoreCommand passes this file name to SetupLog, so all commands log under the same name in
// -log-dir.
constexpr char kLogFile[] = "orvixclient-ctl.log";

// Used both for the program's usage screen and by commonFlags::Register, which picks help texts by
// index, so reordering entries changes which flag gets which help.
const cli::UsageOption kCommonOptions[] = {
    {"-work-dir", "Set working directory for dynamic config file"},
    {"-log-dir", "Set directory where logs should be stored (optional)"},
    {"-log-level", "Logging level: fatal, error, warn, info, debug, trace. (default info)"},
    {"-dynamic-config",
     "Point direct path to the dynamic config file, it takes precedence over -work-dir flag"},
};

// The options every command but `version` takes.
struct commonFlags {
  std::string workDir;
  std::string logLevel;
  std::string logDir;
  // Resolved together with workDir by core::DynamicConfigPath in StoreCommand::Run.
  std::string dynamicConfigPath;

  void Register(cli::FlagSet& flags) {
    flags.StringVar(&workDir, "work-dir", "", std::string(kCommonOptions[0].help));
    flags.StringVar(&logDir, "log-dir", "", std::string(kCommonOptions[1].help));
    // Only the log level has a non-empty default; an empty work-dir is rejected later in Run, not
    // here.
    flags.StringVar(&logLevel, "log-level", "info", std::string(kCommonOptions[2].help));
    flags.StringVar(&dynamicConfigPath, "dynamic-config", "", std::string(kCommonOptions[3].help));
  }
};

// What every other command shares: options, logging set-up, the path checks and the store call.
class StoreCommand : public cli::Command {
 public:
  // When needs_flags is true, Run refuses to act unless parsing set at least one flag. flags_ is
  // built from name_, so name_ must stay declared before flags_.
  StoreCommand(std::string name, std::string help, bool needs_flags)
      : name_(std::move(name)), help_(std::move(help)), needs_flags_(needs_flags), flags_(name_) {
    common_.Register(flags_);
  }

  std::string Name() const override { return name_; }

  base::Status Init(const std::vector<std::string>& args) override {
    // The usage callback captures this, so the FlagSet must not outlive the command.
    flags_.SetUsage([this](std::ostream& out) { Usage(out); });
    ORVIX_RETURN_IF_ERROR(flags_.Parse(args));
    // Runs after Parse so that -log-dir and -log-level from the command line take effect; its
    // status becomes Init's result.
    return cli::SetupLog(common_.logDir, common_.logLevel, kLogFile);
  }

  base::Status Run() override {
    // Example: `set-metadata` run with no arguments sets no flag and fails here before any path is
    // resolved.
    if (needs_flags_ && flags_.NFlagsSet() == 0) return base::Error("no flags have been set");
    // This check comes before path resolution, so an empty work-dir is rejected even when
    // -dynamic-config is given.
    if (common_.workDir.empty()) return base::Error("work-dir flag cannot be empty");
    return Apply(core::DynamicConfigPath(common_.workDir, common_.dynamicConfigPath));
  }

  // Only the single option recorded by Option is printed; the common options are printed on the
  // program's usage screen.
  void Usage(std::ostream& out) const override {
    cli::PrintCommandLine(out, name_, help_);
    if (!option_.empty()) cli::PrintOptionLine(out, "-" + option_, option_help_);
  }

 protected:
  // Registers the command's own option.
  template <typename T>
  void Option(T* target, std::string name, T value, std::string help) {
    // Each call overwrites the recorded name and help, so Usage and option() reflect only the last
    // registered option.
    option_ = name;
    option_help_ = help;
    // T must be bool or a type StringVar accepts; bool targets get a boolean flag.
    if constexpr (std::is_same_v<T, bool>) {
      flags_.BoolVar(target, std::move(name), value, std::move(help));
    } else {
      flags_.StringVar(target, std::move(name), std::move(value), std::move(help));
    }
  }
  // Called only from Run, after the flag checks, with the resolved dynamic config path.
  virtual base::Status Apply(const std::string& dynamic_config_path) = 0;

  // GenericSetter uses this name as the log field and in its messages.
  const std::string& option() const { return option_; }

 private:
  std::string name_;
  std::string help_;
  bool needs_flags_;
  cli::FlagSet flags_;
  commonFlags common_;
  std::string option_;
  std::string option_help_;
};

// Logs the outcome of a store operation the way every command reports it.
base::Status Report(const base::Status& s, log::Entry entry, const std::string& failure,
                    const std::string& success) {
  // On failure, logs the error with the failure text and returns the same status. On success, logs
  // the success text and returns an OK status.
  if (!s) {
    entry.WithError(s.error()).Error(failure);
    return s;
  }
  entry.Info(success);
  return {};
}

// Built from whatever log::Logger() returns at call time, which is after Init's SetupLog when
// called from Apply.
log::Entry Plain() { return log::Entry(log::Logger()); }

class BindIdentity : public StoreCommand {
 public:
  BindIdentity()
      : StoreCommand("bind-identity", "Command for setting client-id-override identity", true) {
    // The id defaults to empty and is passed to SetClientIDOverride as typed.
    Option(&id_, "id", std::string(), "Overwrite client-id-override identity with given UUID");
  }
  base::Status Apply(const std::string& path) override {
    return Report(config::SetClientIDOverride(path, id_), Plain().WithField("identity", id_),
                  "Failed to set client-id-override identity",
                  "Successfully set client-id-override identity, please reload the service");
  }

 private:
  std::string id_;
};

class BindNewIdentity : public StoreCommand {
 public:
  BindNewIdentity()
      : StoreCommand("bind-new-identity",
                     "Overwrite client-id-override with a new, randomly-generated UUID", false) {}
  base::Status Apply(const std::string& path) override {
    auto id = base::NewRandomUUID();
    // A UUID generation failure returns before anything is written, without logging through
    // Report.
    if (!id) return id.error();
    std::string text = base::UUIDString(*id);
    return Report(config::SetClientIDOverride(path, text), Plain().WithField("identity", text),
                  "Failed to set new client-id-override identity",
                  "Successfully set a new client-id-override identity, please reload the service");
  }
};

class UnbindIdentity : public StoreCommand {
 public:
  UnbindIdentity()
      : StoreCommand("unbind-identity", "Revert client-id-override to the default behavior",
                     false) {}
  base::Status Apply(const std::string& path) override {
    return Report(config::RemoveClientIDOverride(path), Plain(),
                  "Failed to unbind client-id-override identity",
                  "Successfully set client-id-override to the default value, please reload the "
                  "service");
  }
};

class ShowIdentity : public StoreCommand {
 public:
  explicit ShowIdentity(std::ostream& out)
      : StoreCommand("show-identity",
                     "Show current value of client-id-override set in dynamic config", false),
        out_(out) {}
  base::Status Apply(const std::string& path) override {
    // An empty value means no override is stored. That case is only logged at Info, while a set
    // value is written to out_ rather than to the log.
    auto id = config::GetClientIDOverride(path);
    if (!id) {
      Plain().WithError(id.error()).Error("Failed to get client-id-override identity");
      return id.error();
    }
    if (id->empty()) {
      log::Logger()->Info("client-id-override is not set");
    } else {
      out_ << "client-id-override: " << *id << "\n";
    }
    return {};
  }

 private:
  // A reference, so the stream given to NewCommandTable must outlive this command.
  std::ostream& out_;
};

class SetAccessToken : public StoreCommand {
 public:
  SetAccessToken() : StoreCommand("set-access-token", "Command for setting Access Token", true) {
    Option(&token_, "token", std::string(),
           "Set the access token used for provisioning and registration of the client");
  }
  base::Status Apply(const std::string& path) override {
    // The token is logged only through AccessTokenForLogs, never in raw form.
    return Report(config::SetAccessToken(path, token_),
                  Plain().WithField("access-token", log::AccessTokenForLogs(token_)),
                  "Failed to set access-token",
                  "Successfully set access-token, please reload the service");
  }

 private:
  std::string token_;
};

class SetMetadata : public StoreCommand {
 public:
  SetMetadata() : StoreCommand("set-metadata", "Command for setting metadata", true) {
    Option(&md_, "md", std::string(),
           "Set the metadata used during first installation/registration");
  }
  base::Status Apply(const std::string& path) override {
    return Report(config::SetMetadata(path, md_), Plain().WithField("metadata", md_),
                  "Failed to set metadata", "Successfully set metadata, please reload the service");
  }

 private:
  std::string md_;
};

// A command that sets one value through one store operation.
class GenericSetter : public StoreCommand {
 public:
  using Value = std::variant<std::string, bool>;
  using Operation = std::function<base::Status(const std::string& path, const Value& value)>;

  // The flag is bound to storage inside value_, and the variant's initial content is also the
  // flag's default. value_ must therefore keep its alternative, and the object must not move; the
  // table holds it through unique_ptr.
  GenericSetter(std::string name, std::string help, std::string option, std::string option_help,
                Value value, Operation op, bool masked = false)
      : StoreCommand(std::move(name), std::move(help), true),
        value_(std::move(value)),
        op_(std::move(op)),
        masked_(masked) {
    // A bool initial value registers a boolean flag; any other value registers a string flag.
    if (auto* b = std::get_if<bool>(&value_)) {
      Option(b, option, *b, option_help);
    } else {
      auto& s = std::get<std::string>(value_);
      Option(&s, option, s, option_help);
    }
  }
  // The logged value is a bool as-is, or a string passed through MaskProxyURL when masked_ is set;
  // only set-proxy sets it.
  base::Status Apply(const std::string& path) override {
    log::Value shown = std::visit(
        [&](const auto& v) -> log::Value {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
            return v;
          } else {
            return masked_ ? config::MaskProxyURL(v) : v;
          }
        },
        value_);
    // op receives the whole variant; StringOp or the inline lambda extracts the alternative it
    // expects.
    return Report(op_(path, value_), Plain().WithField(option(), shown),
                  "Failed to set " + option(),
                  "Successfully set " + option() + ", please reload the service");
  }

 private:
  Value value_;
  Operation op_;
  bool masked_;
};

// Adapts a plain string setter; std::get throws bad_variant_access if the variant holds a bool, so
// it is used only with string-valued setters.
GenericSetter::Operation StringOp(base::Status (*op)(const std::string&, const std::string&)) {
  return [op](const std::string& path, const GenericSetter::Value& v) {
    return op(path, std::get<std::string>(v));
  };
}

}  // namespace

// The table order is fixed and `version` comes first. VersionCommand is not a StoreCommand, so it
// takes no common options.
cli::CommandTable NewCommandTable(std::ostream& out) {
  cli::CommandTable t;
  t.push_back(std::make_unique<cli::VersionCommand>(out, build::kVersion));
  t.push_back(std::make_unique<BindIdentity>());
  t.push_back(std::make_unique<BindNewIdentity>());
  t.push_back(std::make_unique<UnbindIdentity>());
  t.push_back(std::make_unique<ShowIdentity>(out));
  t.push_back(std::make_unique<SetAccessToken>());
  t.push_back(std::make_unique<SetMetadata>());
  t.push_back(std::make_unique<GenericSetter>("set-zolt-url", "Command for setting Zolt URL", "url",
                                              "Set the URL of Zolt the client shall connect to",
                                              std::string(), StringOp(config::SetZOLTURL)));
  t.push_back(std::make_unique<GenericSetter>(
      "set-override-hostname", "Command for setting hostname override", "hostname",
      "Set the hostname override", std::string(), StringOp(config::SetOverrideHostname)));
  t.push_back(std::make_unique<GenericSetter>("set-proxy", "Command for setting proxy", "proxy",
                                              "Set the proxy", std::string(),
                                              StringOp(config::SetProxy), /*masked=*/true));
  // The only bool setter: its default false is also the flag default.
  t.push_back(std::make_unique<GenericSetter>(
      "set-managed-locally", "Command for setting manage locally option", "managed-locally",
      "Set the manage locally option", false,
      [](const std::string& path, const GenericSetter::Value& v) {
        return config::SetManagedLocally(path, std::get<bool>(v));
      }));
  return t;
}

void PrintUsage(std::ostream& out, std::string_view program, const cli::CommandTable& table) {
  cli::PrintUsageScreen(out, program, kCommonOptions, table);
}

int Main(const std::vector<std::string>& argv, std::ostream& out) {
  // Until a command sets up its log file: plain text on standard output, without timestamps.
  auto logger = std::make_shared<log::StructuredLogger>(
      std::make_shared<log::FdWriter>(1),
      std::make_shared<log::TextFieldsFormatter>(std::make_shared<log::TextFormatter>(false)),
      log::Level::kInfo);
  // The factory returns the same shared logger each time until a command replaces it.
  log::SetLogger([logger] { return logger; });
  cli::CommandTable table = NewCommandTable(out);
  // Drops argv[0]; an empty argv gives empty args and the default program name below.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::string program = argv.empty() ? "orvixclient-ctl" : argv[0];
  // The usage callback captures program and table by reference; both live until Dispatch returns.
  return cli::Dispatch(args, table, [&] { PrintUsage(out, program, table); });
}

}  // namespace orvix::ctl
