// The commands of orvixclient-util, in the order of dispatch and of the usage screen.
//
// Each command parses its own options and prepares logging in Init. Where the work itself is
// not part of this build, Run fails with NotAvailable (frame.h) rather than pretending success,
// and the class is where that work goes.
#ifndef ORVIXCLIENT_UTIL_COMMANDS_H_
#define ORVIXCLIENT_UTIL_COMMANDS_H_

#include <sys/types.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "cli/command.h"
#include "cli/flags.h"

namespace orvix::utilcmd {

// The command table; `out` is where commands print their results (standard output).
cli::CommandTable NewCommandTable(std::ostream& out);

// -log-level (default "info") and -log-dir, accepted by most commands.
struct LogOptions {
  std::string level;
  std::string dir;
};
void AddLogOptions(cli::FlagSet& flags, LogOptions* options);

// A command with an option parser that reports to standard error together with the command's
// usage lines.
class FlagCommand : public cli::Command {
 protected:
  explicit FlagCommand(const std::string& name);
  cli::FlagSet flags_;
};

// "version": prints the build version; takes no options and ignores any arguments.
// "sn": the machine's serial number.
class SerialNumberCommand : public FlagCommand {
 public:
  explicit SerialNumberCommand(std::ostream& out) : FlagCommand("sn"), out_(out) {}
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return "sn"; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;

 private:
  std::ostream& out_;
};

// What "sn" prints: "container:<id>" in a container whose identifier can be read, else the
// firmware's product serial number, else "unknown" (and the read error is returned). Files are
// read below `root`; the program always passes "/", as it runs set-user-ID root.
base::Status WriteSerialNumber(std::ostream& out, const std::string& root, base::EnvLookup env);

// "update": installs the newest published version of the agent.
class UpdateCommand : public FlagCommand {
 public:
  UpdateCommand();
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return "update"; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;
  // Parses the options without setting up logging (for passing them on).
  base::Status ParseOnly(const std::vector<std::string>& args) { return flags_.Parse(args); }
  const std::string& config_file() const { return config_file_; }
  const std::string& dynamic_config() const { return dynamic_config_; }
  const std::string& local_config() const { return local_config_; }
  const std::string& work_dir() const { return work_dir_; }
  const LogOptions& log_options() const { return log_; }

 private:
  std::string config_file_;
  std::string dynamic_config_;
  std::string local_config_;
  std::string work_dir_;
  LogOptions log_;
};

// "util-cleanup": removes a copied utility instance where a platform keeps one.
class UtilCleanupCommand : public FlagCommand {
 public:
  UtilCleanupCommand();
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return "util-cleanup"; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;

 private:
  std::string config_file_;
  std::string dynamic_config_;
  std::string work_dir_;
  LogOptions log_;
};

// "run-elevated" and "set-cap": a privileged step of a plugin's signed manifest.
class ElevatedCommand : public FlagCommand {
 public:
  enum class Kind { kRunElevated, kSetCap };
  explicit ElevatedCommand(Kind kind);
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override;
  base::Status Run() override;
  void Usage(std::ostream& out) const override;

 private:
  Kind kind_;
  std::string config_file_;
  std::string dynamic_config_;
  std::string local_config_;
  std::string plugin_name_;
  std::string version_;
  std::string cmd_hash_;
  std::string work_dir_;
  LogOptions log_;
  std::string path_;        // set-cap only
  std::string capability_;  // set-cap only
};

// "collect-logs": packs log files into an archive in the outbox.
class CollectLogsCommand : public FlagCommand {
 public:
  CollectLogsCommand();
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return "collect-logs"; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;

 private:
  std::string filter_;
  std::string log_dir_;
  std::string log_level_;
  std::string work_dir_;
  std::string scope_;
  std::string plugin_id_;
  std::string instance_id_;
  std::string out_file_;
  int max_files_ = 0;
  std::string max_size_;
};

// "client-restart", "client-stop", "client-disable": the agent's service over the system bus.
class ClientServiceCommand : public FlagCommand {
 public:
  ClientServiceCommand(std::string name, std::string help);
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return name_; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;
  const LogOptions& log_options() const { return log_; }

 private:
  std::string name_;
  std::string help_;
  LogOptions log_;
};

// "systemd-run-*": the wrapped command started again in a transient service unit. The wrapped
// command provides the options and the usage line; except for "update" it is initialised
// (which sets up logging) with the same arguments.
class SystemdRunCommand : public cli::Command {
 public:
  SystemdRunCommand(std::string name, std::unique_ptr<cli::Command> wrapped, bool init_wrapped);
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return name_; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override { wrapped_->Usage(out); }

 private:
  // Starts the wrapped command in a new transient service unit named `unit` and waits for
  // systemd-run. `caller`: the real user before the command made root its real user.
  base::Status StartInUnit(const base::Context& ctx, uid_t caller, const std::string& unit);
  // "systemd-run-update": the update in a unit, awaited; the update in this process when no
  // unit can be started.
  base::Status RunUpdate();
  base::Status UpdateFallback(uid_t caller);

  std::string name_;
  std::unique_ptr<cli::Command> wrapped_;
  bool init_wrapped_;
  std::vector<std::string> args_;  // passed on to the wrapped command
};

// "init-restart", "init-stop", "init-disable": the agent's SysV init service.
class InitServiceCommand : public FlagCommand {
 public:
  InitServiceCommand(std::string name, std::string help);
  base::Status Init(const std::vector<std::string>& args) override;
  std::string Name() const override { return name_; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;

 private:
  std::string name_;
  std::string help_;
  LogOptions log_;
};

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_COMMANDS_H_
