// Child processes: plugin programs, installation steps and the utility program all start through
// Command, which prepares the program, its arguments, environment, working directory, identity
// and process group, and captures standard output and standard error line by line.
//
//   Command cmd("/usr/bin/tool", {"--flag"});
//   cmd.set_stdout_handler([](std::string_view line) { ... });
//   auto status = cmd.Run();  // Result<ExitStatus>; an error only when it could not run
#ifndef ORVIX_CORE_COMMAND_H_
#define ORVIX_CORE_COMMAND_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "core/fd.h"

namespace orvix::core {

// The user and group a child runs as; supplementary groups are cleared.
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is valid
  int code = -1;
  int signal = 0;  // the signal that ended it when !exited
  bool core_dumped = false;

  bool Success() const { return exited && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string Text() const;
  // Success, or an error with Text().
  base::Status ToStatus() const;
};

// Receives one line of output without its line break (and without a trailing "\r"); the view
// is valid only during the call.
using LineHandler = std::function<void(std::string_view line)>;

class Process;

// A child process to start. Copyable; starting does not change it, so one Command can run many
// times.
class Command {
 public:
  Command() = default;
  // `path` is the program: a path with a slash is used as it is, a bare name is looked up in
  // $PATH when started. It is also the child's argv[0]; `args` follow it.
  explicit Command(std::string path, std::vector<std::string> args = {});

  const std::string& path() const { return path_; }
  const std::vector<std::string>& args() const { return args_; }

  // The environment as "KEY=value" entries; nullopt (the default) inherits the agent's.
  const std::optional<std::vector<std::string>>& env() const { return env_; }
  void set_env(std::optional<std::vector<std::string>> env) { env_ = std::move(env); }

  // Working directory of the child; "" keeps the agent's.
  const std::string& dir() const { return dir_; }
  void set_dir(std::string dir) { dir_ = std::move(dir); }

  // User and group to run as; nullopt keeps the agent's.
  const std::optional<Credential>& credential() const { return credential_; }
  void set_credential(std::optional<Credential> credential) { credential_ = credential; }

  // Starts the child as the leader of a new process group, so the whole group can be signalled.
  bool new_process_group() const { return new_process_group_; }
  void set_new_process_group(bool on) { new_process_group_ = on; }

  // Starts the child in a session of its own (setsid), away from the agent's session and
  // process group: for a child that must outlive the agent, such as the self-update.
  bool new_session() const { return new_session_; }
  void set_new_session(bool on) { new_session_ = on; }

  // Data written to the child's standard input, which is closed afterwards; without it the
  // child reads /dev/null.
  const std::optional<std::string>& stdin_data() const { return stdin_data_; }
  void set_stdin_data(std::optional<std::string> data) { stdin_data_ = std::move(data); }

  // The child's standard input is a pipe whose write end the caller takes with
  // Process::TakeStdin (for data that arrives while the child runs); Wait leaves it alone.
  // Ignored when stdin_data is set.
  bool stdin_pipe() const { return stdin_pipe_; }
  void set_stdin_pipe(bool on) { stdin_pipe_ = on; }

  // A control-group directory (cgroup v2) the child joins before exec, so that nothing it
  // starts escapes the group. A child that cannot join still runs; Process::cgroup_error says
  // why. "" (the default) leaves the child in the agent's group.
  const std::string& cgroup() const { return cgroup_; }
  void set_cgroup(std::string dir) { cgroup_ = std::move(dir); }

  // Line handlers for standard output and standard error; a stream without one goes to
  // /dev/null. They run on the thread that waits for the child.
  void set_stdout_handler(LineHandler handler) { on_stdout_ = std::move(handler); }
  void set_stderr_handler(LineHandler handler) { on_stderr_ = std::move(handler); }

  // The program and its arguments separated by spaces, for logs.
  std::string String() const;

  // Starts the child. Fails with "exec: %q: executable file not found in $PATH",
  // "chdir <dir>: <cause>" or "fork/exec <path>: <cause>" (the cause keeps the errno).
  base::Result<std::unique_ptr<Process>> Start() const;
  // Starts the child and waits for it; a child that ran is a value whatever its exit status.
  base::Result<ExitStatus> Run() const;
  // The same, killing the child when the context ends; the result is then the context's error.
  base::Result<ExitStatus> Run(const base::Context& ctx) const;

 private:
  std::string path_;
  std::vector<std::string> args_;
  std::optional<std::vector<std::string>> env_;
  std::string dir_;
  std::optional<Credential> credential_;
  bool new_process_group_ = false;
  bool new_session_ = false;
  std::optional<std::string> stdin_data_;
  bool stdin_pipe_ = false;
  std::string cgroup_;
  LineHandler on_stdout_;
  LineHandler on_stderr_;
};

// A started child. Wait (or WaitExit and Collect) must be called to collect it, or the
// child handed over with Detach; a Process dropped without that kills the child and collects
// it, so no zombie is left behind.
//
// Two ways to wait:
// - Wait: feeds stdin_data, reads the output to its end and collects the child; for programs
//   whose output matters to the end (the utility program, installation steps).
// - WaitExit, then Collect: returns as soon as the child itself has ended, even while a
//   descendant still holds its output open, and leaves it uncollected, so its pid and process
//   group cannot be reused while the caller still signals them; for supervised children.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The write end of the child's standard input of a Command with stdin_pipe, once; an
  // invalid descriptor otherwise. Blocking; closing it gives the child end of file.
  UniqueFd TakeStdin() { return std::move(stdin_pipe_); }

  // Why the child is not in the control group of Command::set_cgroup ("cgroup <dir>: <cause>");
  // nullopt when it joined or none was asked for.
  const std::optional<base::Error>& cgroup_error() const { return cgroup_error_; }

  // Sends a signal to the child (not its group). Fails with "os: process already finished"
  // once it has been collected.
  base::Status Signal(int sig);
  // Sends a signal to the child's process group (a Command with new_process_group). Safe until
  // Collect: the ended but uncollected leader keeps its pid and group id from being reused.
  base::Status SignalGroup(int sig);

  // Delivers the output lines while the child runs and returns once it has ended: the output
  // already written is read until the pipes are empty (not until every writer closed them),
  // then both are closed. The child stays uncollected until Collect. Fails with "exec: Wait was
  // already called", or with "context canceled" when `st` is stopped first (the child is left
  // as it is and WaitExit may be called again).
  base::Result<ExitStatus> WaitExit(std::stop_token st = {});
  // True once the child has ended (collected or not); never blocks.
  bool Exited() const;
  // Collects the ended child; waits for it to end first. Later calls return the same status.
  ExitStatus Collect();

  // Feeds standard input, delivers the output lines and waits for the child to end and both
  // output streams to close. A second call fails with "exec: Wait was already called".
  base::Result<ExitStatus> Wait();
  // The same; when the context ends the child is killed and the context's error returned.
  base::Result<ExitStatus> Wait(const base::Context& ctx);

 private:
  friend class Command;
  Process() = default;

  base::Result<ExitStatus> WaitImpl(const base::Context* ctx);
  ExitStatus Reap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // readable once the child has ended; invalid where unsupported
  UniqueFd stdin_;
  UniqueFd stdin_pipe_;  // the caller's, until taken
  std::optional<base::Error> cgroup_error_;
  bool exit_mode_ = false;    // waited on with WaitExit
  bool exit_waited_ = false;  // WaitExit saw the end of the child
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string stdin_data_;
  LineHandler on_stdout_;
  LineHandler on_stderr_;
  std::atomic<bool> wait_called_{false};
  mutable std::mutex mu_;  // guards reaped_ and status_ against signalling a reused pid
  bool reaped_ = false;
  ExitStatus status_;
};

// write(2) that neither raises SIGPIPE in the agent nor leaves one pending when the reader has
// gone away: the call fails with EPIPE instead. Retries on EINTR.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size);

// Collects ended children that no live Process owns: descendants of plugins that were handed
// to the agent when their parent died, which matters when the agent runs as process 1 (a
// container's init) or as a child subreaper. Never touches a child a Process still owns, so
// its status is not lost. Returns how many were collected.
int ReapOrphans();

// Hands a started child to a task of its own that delivers its output, waits for it to end and
// collects it, then calls `on_exit` (when given) with the outcome. Nothing kills it: for children
// that must outlive whoever started them, such as an installation step still running when the
// agent shuts down, or the update that replaces the agent.
void Detach(std::unique_ptr<Process> process,
            std::function<void(base::Result<ExitStatus>)> on_exit = nullptr);

// Finds a bare program name in the directories of `path_env` (a $PATH value; relative entries
// are skipped). A name with a slash is returned when it is an executable file. Fails with
// "exec: %q: executable file not found in $PATH".
base::Result<std::string> LookPath(std::string_view file, std::string_view path_env);
// The same with the agent's $PATH.
base::Result<std::string> LookPath(std::string_view file);

// A child for an installation step. The package tools "dpkg", "rpm" and "installer" (exactly
// those names) run as user and group 0. `elevated` changes nothing here: elevated steps go
// through the utility program instead.
Command NewCommand(std::string command, std::vector<std::string> args, bool elevated);

}  // namespace orvix::core

#endif  // ORVIX_CORE_COMMAND_H_
