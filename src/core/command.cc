#include "core/command.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/strings.h"
#include "core/filepath.h"

extern char** environ;

namespace orvix::core {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// After the child ended, at most this much more output is read (a descendant may go on
// writing into the inherited pipe for ever).
constexpr size_t kMaxDrainAfterExit = 4 * kReadChunk;

// The children that live Process objects own. A child is entered under the lock at fork and
// leaves it when collected, so ReapOrphans never collects a child whose status someone awaits.
// Never destroyed: a detached task may still collect its child while the process exits.
std::mutex& ChildrenMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_set<pid_t>& OwnedChildren() {
  static auto* pids = new std::unordered_set<pid_t>;
  return *pids;
}

// What the child reports through its close-on-exec pipe: an exec failure ends it, a failed
// control-group join does not (it goes on to exec).
enum ReportKind : int { kExecFailed = 0, kCgroupFailed = 1 };
struct ChildReport {
  int kind;
  int err;
};
// A line longer than this is handed over in pieces rather than buffered without bound.
constexpr size_t kMaxLine = 1024 * 1024;

// Keeps descriptors away from 0, 1 and 2 so that the child's dup2 onto those never collides
// with a descriptor it still needs (the agent may run with standard streams closed).
base::Result<UniqueFd> AboveStdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Error::FromErrno(errno, "fcntl");
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  UniqueFd w(fds[1]);
  ORVIX_ASSIGN_OR_RETURN(UniqueFd r, AboveStdio(fds[0]));
  ORVIX_ASSIGN_OR_RETURN(w, AboveStdio(w.Release()));
  return Pipe{std::move(r), std::move(w)};
}

base::Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Error::FromErrno(errno, "fcntl");
  }
  return {};
}

// Everything the child needs, prepared before fork so the child only makes system calls.
struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr keeps the current one
  bool set_credential;
  uid_t uid;
  gid_t gid;
  bool new_process_group;
  bool new_session;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int cgroup_fd;  // cgroup.procs of the group to join, or -1
  int report_fd;  // close-on-exec; receives ChildReports
};

void Report(int fd, int kind, int err) {
  ChildReport r{kind, err};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Runs in the forked child: only async-signal-safe calls, no allocation.
[[noreturn]] void ExecChild(const ChildPlan& plan) {
  // Handlers and the blocked mask of the agent must not leak into the program (a plugin with
  // SIGTERM blocked could not be stopped).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.new_session) {
    if (::setsid() < 0) goto fail;
  } else if (plan.new_process_group && ::setpgid(0, 0) != 0) {
    goto fail;
  }
  // "0" moves the writer itself; done before the credentials change and before exec, so every
  // process the program starts is born in the group.
  if (plan.cgroup_fd >= 0) {
    ssize_t n;
    do {
      n = ::write(plan.cgroup_fd, "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Report(plan.report_fd, kCgroupFailed, errno);
  }
  if (plan.set_credential) {
    // Raw system calls: only this thread exists, and the libc wrappers would try to
    // synchronise with threads that were not copied.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) goto fail;
    if (::syscall(SYS_setgid, plan.gid) != 0) goto fail;
    if (::syscall(SYS_setuid, plan.uid) != 0) goto fail;
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) goto fail;
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    goto fail;
  }
  // Nothing else of the agent's reaches the program: every other descriptor closes on exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim;
    rlim_t max = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) max = lim.rlim_cur;
    for (rlim_t fd = 3; fd < max && fd < (rlim_t{1} << 20); ++fd) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(plan.exe, plan.argv, plan.envp);
fail:
  Report(plan.report_fd, kExecFailed, errno);
  ::_exit(127);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Splits a byte stream into lines for a handler.
class LineSplitter {
 public:
  explicit LineSplitter(const LineHandler* handler) : handler_(handler) {}

  void Feed(std::string_view data) {
    buf_.append(data);
    size_t start = 0;
    while (true) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      Emit(std::string_view(buf_).substr(start, nl - start));
      start = nl + 1;
    }
    // Pieces of exactly kMaxLine, so memory stays bounded by it whatever the reads bring.
    while (buf_.size() - start >= kMaxLine) {
      Emit(std::string_view(buf_).substr(start, kMaxLine));
      start += kMaxLine;
    }
    buf_.erase(0, start);
  }

  // The last line may lack its line break.
  void Finish() {
    if (!buf_.empty()) Emit(buf_);
    buf_.clear();
  }

 private:
  void Emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (handler_ != nullptr && *handler_) (*handler_)(line);
  }

  const LineHandler* handler_;
  std::string buf_;
};

std::string SignalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string name = descr;
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  std::string text = "signal: " + SignalName(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

base::Status ExitStatus::ToStatus() const {
  if (Success()) return {};
  return base::Error(Text());
}

Command::Command(std::string path, std::vector<std::string> args)
    : path_(std::move(path)), args_(std::move(args)) {}

std::string Command::String() const {
  std::string out = path_;
  for (const auto& a : args_) out.append(" ").append(a);
  return out;
}

base::Result<std::unique_ptr<Process>> Command::Start() const {
  std::string exe = path_;
  if (exe.find('/') == std::string::npos) {
    ORVIX_ASSIGN_OR_RETURN(exe, LookPath(exe));
  }
  if (!dir_.empty()) {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) return base::Error::FromErrno(errno, "chdir " + dir_);
  }

  std::vector<std::string> argv_store;
  argv_store.reserve(args_.size() + 1);
  argv_store.push_back(path_);
  argv_store.insert(argv_store.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (env_) {
    env_store = *env_;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  auto open_null = [](int flags) -> base::Result<UniqueFd> {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return base::Error::FromErrno(errno, "open /dev/null");
    return AboveStdio(fd);
  };
  // Child ends of the three standard streams, and the agent's ends of the pipes.
  UniqueFd child_in, child_out, child_err, parent_in, parent_out, parent_err, caller_in;
  if (stdin_data_) {
    ORVIX_ASSIGN_OR_RETURN(Pipe p, MakePipe());
    child_in = std::move(p.read);
    parent_in = std::move(p.write);
    ORVIX_RETURN_IF_ERROR(SetNonBlocking(parent_in.get()));
  } else if (stdin_pipe_) {
    ORVIX_ASSIGN_OR_RETURN(Pipe p, MakePipe());
    child_in = std::move(p.read);
    caller_in = std::move(p.write);
  } else {
    ORVIX_ASSIGN_OR_RETURN(child_in, open_null(O_RDONLY));
  }
  for (auto [handler, child_end, parent_end] : {std::tuple{&on_stdout_, &child_out, &parent_out},
                                                std::tuple{&on_stderr_, &child_err, &parent_err}}) {
    if (*handler) {
      ORVIX_ASSIGN_OR_RETURN(Pipe p, MakePipe());
      *child_end = std::move(p.write);
      *parent_end = std::move(p.read);
      ORVIX_RETURN_IF_ERROR(SetNonBlocking(parent_end->get()));
    } else {
      ORVIX_ASSIGN_OR_RETURN(*child_end, open_null(O_WRONLY));
    }
  }
  ORVIX_ASSIGN_OR_RETURN(Pipe report, MakePipe());
  std::optional<base::Error> cgroup_error;
  UniqueFd cgroup_procs;
  if (!cgroup_.empty()) {
    const std::string procs = JoinPath({cgroup_, "cgroup.procs"});
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      cgroup_error = base::Error::FromErrno(errno, "cgroup " + cgroup_);
    } else {
      ORVIX_ASSIGN_OR_RETURN(cgroup_procs, AboveStdio(fd));
    }
  }

  ChildPlan plan{
      .exe = exe.c_str(),
      .argv = argv.data(),
      .envp = env_ ? envp.data() : environ,
      .dir = dir_.empty() ? nullptr : dir_.c_str(),
      .set_credential = credential_.has_value(),
      .uid = credential_ ? credential_->uid : 0,
      .gid = credential_ ? credential_->gid : 0,
      .new_process_group = new_process_group_,
      .new_session = new_session_,
      .stdin_fd = child_in.get(),
      .stdout_fd = child_out.get(),
      .stderr_fd = child_err.get(),
      .cgroup_fd = cgroup_procs.get(),
      .report_fd = report.write.get(),
  };

  pid_t pid;
  int fork_errno;
  {
    std::lock_guard owned(ChildrenMu());
    // No signal handler may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) ExecChild(plan);
    fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0) OwnedChildren().insert(pid);
  }
  if (pid < 0) return base::Error::FromErrno(fork_errno, "fork/exec " + exe);

  report.write.Reset();
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();
  cgroup_procs.Reset();

  // Reports until the pipe closes at exec (or at the child's exit).
  std::optional<int> exec_errno;
  while (true) {
    ChildReport r;
    ssize_t n = ::read(report.read.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kExecFailed) {
      exec_errno = r.err;
    } else if (r.kind == kCgroupFailed) {
      cgroup_error = base::Error::FromErrno(r.err, "cgroup " + cgroup_);
    }
  }
  if (exec_errno) {
    int status;
    std::lock_guard owned(ChildrenMu());
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    OwnedChildren().erase(pid);
    return base::Error::FromErrno(*exec_errno, "fork/exec " + exe);
  }
  // Also from this side, so the group exists before anyone signals it.
  if (new_process_group_ && !new_session_) ::setpgid(pid, pid);

  std::unique_ptr<Process> proc(new Process());
  proc->pid_ = pid;
  proc->pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  proc->stdin_ = std::move(parent_in);
  proc->stdin_pipe_ = std::move(caller_in);
  proc->cgroup_error_ = std::move(cgroup_error);
  proc->stdout_ = std::move(parent_out);
  proc->stderr_ = std::move(parent_err);
  proc->stdin_data_ = stdin_data_.value_or("");
  proc->on_stdout_ = on_stdout_;
  proc->on_stderr_ = on_stderr_;
  return proc;
}

base::Result<ExitStatus> Command::Run() const {
  ORVIX_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Start());
  return proc->Wait();
}

base::Result<ExitStatus> Command::Run(const base::Context& ctx) const {
  ORVIX_RETURN_IF_ERROR(ctx.Err());
  ORVIX_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Start());
  return proc->Wait(ctx);
}

Process::~Process() {
  bool reaped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reaped = reaped_;
    if (!reaped) ::kill(pid_, SIGKILL);
  }
  if (!reaped) Reap();
}

base::Status Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return base::Error("os: process already finished");
  if (::kill(pid_, sig) != 0) return base::Error::FromErrno(errno, "signal");
  return {};
}

base::Result<ExitStatus> Process::Wait() { return WaitImpl(nullptr); }

base::Result<ExitStatus> Process::Wait(const base::Context& ctx) { return WaitImpl(&ctx); }

ExitStatus Process::Reap() {
  // Wait without collecting first, so Signal never races with the pid being reused.
  siginfo_t info;
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  {
    std::lock_guard owned(ChildrenMu());
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    OwnedChildren().erase(pid_);
  }
  reaped_ = true;
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.core_dumped = WCOREDUMP(status);
  }
  status_ = out;
  return out;
}

base::Status Process::SignalGroup(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return base::Error("os: process already finished");
  if (::kill(-pid_, sig) != 0) return base::Error::FromErrno(errno, "signal");
  return {};
}

bool Process::Exited() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return true;
  }
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info;
  info.si_pid = 0;
  return ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
}

ExitStatus Process::Collect() {
  stdin_pipe_.Reset();
  return Reap();
}

base::Result<ExitStatus> Process::WaitExit(std::stop_token st) {
  if (wait_called_.exchange(true) && !exit_mode_) {
    return base::Error("exec: Wait was already called");
  }
  exit_mode_ = true;
  if (exit_waited_) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return status_;
  }

  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) return base::Error::FromErrno(errno, "eventfd");
  const int cancel_fd = cancel.get();
  std::stop_callback on_stop(st, [cancel_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_fd, &one, sizeof one);
  });

  LineSplitter out_lines(&on_stdout_), err_lines(&on_stderr_);
  char buf[kReadChunk];
  // Reads what is there; `budget` bounds the bytes taken in this call.
  auto drain = [&](UniqueFd& fd, LineSplitter& lines, size_t budget) {
    while (fd && budget > 0) {
      ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, budget));
      if (n > 0) {
        lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
        budget -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      lines.Finish();
      fd.Reset();
    }
  };

  while (!exit_waited_) {
    if (st.stop_requested()) return base::ContextCanceled();
    if (!pidfd_) {
      // Without pidfds (kernels before 5.3) the end is observed by polling.
      if (Exited()) break;
    }
    pollfd fds[4];
    int nfds = 0;
    int out_idx = -1, err_idx = -1, pid_idx = -1;
    auto add = [&](int fd, int& idx) {
      idx = nfds;
      fds[nfds++] = pollfd{fd, POLLIN, 0};
    };
    if (stdout_) add(stdout_.get(), out_idx);
    if (stderr_) add(stderr_.get(), err_idx);
    if (pidfd_) add(pidfd_.get(), pid_idx);
    int cancel_idx;
    add(cancel_fd, cancel_idx);
    if (::poll(fds, static_cast<nfds_t>(nfds), pidfd_ ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "poll");
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0) drain(stdout_, out_lines, kReadChunk);
    if (err_idx >= 0 && fds[err_idx].revents != 0) drain(stderr_, err_lines, kReadChunk);
    if (pid_idx >= 0 && fds[pid_idx].revents != 0) break;
  }
  exit_waited_ = true;
  drain(stdout_, out_lines, kMaxDrainAfterExit);
  drain(stderr_, err_lines, kMaxDrainAfterExit);
  out_lines.Finish();
  err_lines.Finish();
  stdout_.Reset();
  stderr_.Reset();
  stdin_.Reset();

  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.exited = true;
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
    out.core_dumped = info.si_code == CLD_DUMPED;
  }
  return out;
}

base::Result<ExitStatus> Process::WaitImpl(const base::Context* ctx) {
  if (wait_called_.exchange(true)) return base::Error("exec: Wait was already called");

  UniqueFd cancel;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (ctx != nullptr) {
    cancel.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) return base::Error::FromErrno(errno, "eventfd");
    int fd = cancel.get();
    on_stop.emplace(ctx->token(), std::function<void()>([fd] {
                      uint64_t one = 1;
                      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
                    }));
  }

  LineSplitter out_lines(&on_stdout_), err_lines(&on_stderr_);
  size_t written = 0;
  if (stdin_ && stdin_data_.empty()) stdin_.Reset();
  bool exited = false;
  bool killed = false;
  char buf[kReadChunk];

  auto drain = [&](UniqueFd& fd, LineSplitter& lines) {
    while (fd) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      lines.Finish();
      fd.Reset();
    }
  };

  while (true) {
    const bool streams_open = stdout_ || stderr_;
    // Without a pidfd the end of the child is only observed after its streams close.
    if (!streams_open && (exited || !pidfd_)) break;
    // Killed on request: descendants still holding the streams must not keep us here.
    if (killed && exited) {
      drain(stdout_, out_lines);
      drain(stderr_, err_lines);
      break;
    }

    pollfd fds[5];
    int nfds = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1, cancel_idx = -1;
    auto add = [&](const UniqueFd& fd, short events, int& idx) {
      if (!fd) return;
      idx = nfds;
      fds[nfds++] = pollfd{fd.get(), events, 0};
    };
    add(stdin_, POLLOUT, in_idx);
    add(stdout_, POLLIN, out_idx);
    add(stderr_, POLLIN, err_idx);
    if (!exited) add(pidfd_, POLLIN, pid_idx);
    if (!killed) add(cancel, POLLIN, cancel_idx);

    if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "poll");
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      if (fds[in_idx].revents & POLLOUT) {
        ssize_t n = WriteNoSigpipe(stdin_.get(), stdin_data_.data() + written,
                                   stdin_data_.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN) || written == stdin_data_.size()) stdin_.Reset();
      } else {
        stdin_.Reset();  // the child closed its end
      }
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0) drain(stdout_, out_lines);
    if (err_idx >= 0 && fds[err_idx].revents != 0) drain(stderr_, err_lines);
    if (pid_idx >= 0 && fds[pid_idx].revents != 0) exited = true;
    if (cancel_idx >= 0 && fds[cancel_idx].revents != 0) {
      killed = Signal(SIGKILL).ok();
      // Without a pidfd the end of the child is observed by collecting it.
      if (killed && !pidfd_) exited = true;
    }
  }
  stdin_.Reset();
  on_stop.reset();

  ExitStatus status = Reap();
  if (killed) return ctx->Err().error();
  return status;
}

int ReapOrphans() {
  const pid_t self = ::getpid();
  int reaped = 0;
  std::lock_guard owned(ChildrenMu());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) S ppid ...": the command may hold any character, so parse after the last ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (state != 'Z' || ppid != self) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (OwnedChildren().contains(pid)) continue;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

void Detach(std::unique_ptr<Process> process,
            std::function<void(base::Result<ExitStatus>)> on_exit) {
  auto held = std::make_shared<std::unique_ptr<Process>>(std::move(process));
  try {
    std::thread([held, on_exit = std::move(on_exit)] {
      base::Result<ExitStatus> status = (*held)->Wait();
      if (on_exit) on_exit(std::move(status));
    }).detach();
  } catch (const std::system_error&) {
    // Without a task to collect it the child still must not be killed: it is given up and left
    // to be collected when the agent ends.
    static_cast<void>(held->release());
  }
}

base::Result<std::string> LookPath(std::string_view file, std::string_view path_env) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return base::Errorf("exec: %q: executable file not found in $PATH", name);
  }
  for (std::string_view dir : base::SplitString(path_env, ':')) {
    // A program found relative to the current directory is never run by a privileged agent.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = JoinPath({dir, name});
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Errorf("exec: %q: executable file not found in $PATH", name);
}

base::Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  return LookPath(file, path == nullptr ? "" : path);
}

Command NewCommand(std::string command, std::vector<std::string> args, bool elevated) {
  (void)elevated;  // elevated steps run through the utility program, not here
  const bool package_tool = command == "dpkg" || command == "rpm" || command == "installer";
  Command cmd(std::move(command), std::move(args));
  if (package_tool) cmd.set_credential(Credential{0, 0});
  return cmd;
}

}  // namespace orvix::core
