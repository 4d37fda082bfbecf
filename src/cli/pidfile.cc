/*
 * Guards against a second running instance with a pid file. Open creates or opens the file and
 * keeps the descriptor in the sentinel. Lock takes an exclusive flock and runs CheckAndWrite under
 * it. CheckAndWrite reads the whole file and parses a bare decimal pid, refuses if kill(pid, 0)
 * shows that process is alive, and otherwise truncates the file and writes the own pid. Lock then
 * drops the flock, and Unlock later closes and deletes the file.
 */
#include "cli/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "cli/flags.h"
#include "log/logger.h"

namespace orvix::cli {
namespace {

// A bare decimal number: no sign, no white space.
base::Result<pid_t> ParsePid(std::string_view text) {
  // Every character must be a digit, so signs and white space are rejected here rather than by
  // from_chars; the empty text fails too.
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::Errorf("parsing %q: invalid syntax", text);
  int64_t value = 0;
  // A value too big for int64_t fails inside from_chars. One that fits int64_t but exceeds the
  // largest pid_t fails the bound check, as "99999999999" does; both give the same message.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() ||
      value > std::numeric_limits<pid_t>::max()) {
    return base::Errorf("parsing %q: value out of range", text);
  }
  return static_cast<pid_t>(value);
}

// A process we may not signal (EPERM) exists all the same. Pid 0 would address our own process
// group, so it names no process here.
bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  char buf[4096];
  off_t offset = 0;
  while (true) {
    // pread reads from an explicit offset starting at 0, so the whole file is read whatever the
    // descriptor's position; a return of 0 marks the end.
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  off_t offset = 0;
  while (!data.empty()) {
    // Partial writes advance the offset from 0; after the ftruncate in CheckAndWrite the file
    // holds exactly data.
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace

base::Result<bool> AllowMultipleInstances(const base::EnvLookup& lookup) {
  std::optional<std::string> value = lookup(std::string(kAllowMultipleInstancesEnv));
  if (!value) return false;
  auto allowed = ParseBool(*value);
  if (!allowed) return base::Errorf("failed to parse env variable: %w", allowed.error());
  return *allowed;
}

base::Result<InstanceSentinel> InstanceSentinel::Open(std::string path) {
  // O_CLOEXEC keeps the descriptor out of programs the agent executes; the process umask still
  // reduces the 0660 mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  return InstanceSentinel(std::move(path), core::UniqueFd(fd));
}

base::Status InstanceSentinel::Lock() {
  if (!fd_) return base::Errorf("pid file %s is not open", path_);
  // An interrupted wait for the lock is retried; any other failure returns before the file is
  // read.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "lock " + path_);
  }
  base::Status status = CheckAndWrite();
  // The lock is released even when the check failed; an unlock error is only logged, so the caller
  // gets the check's status.
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    log::Logger()
        ->WithError(base::Error::FromErrno(errno, "unlock " + path_))
        .Error(base::Sprintf("Could not remove lock from %s pid file", path_));
  }
  return status;
}

base::Status InstanceSentinel::CheckAndWrite() {
  ORVIX_ASSIGN_OR_RETURN(std::string content, ReadAll(fd_.get(), path_));
  if (!content.empty()) {
    ORVIX_ASSIGN_OR_RETURN(pid_t pid, ParsePid(content));
    // The own pid also counts as a live instance, so a second Lock in the same process fails.
    if (ProcessExists(pid)) {
      return base::Errorf("other instance of the Orvix Client is running with pid %d", pid);
    }
  }
  // Truncating first leaves no old digits behind: without it, writing "789" over "123456" would
  // leave "789456".
  if (::ftruncate(fd_.get(), 0) != 0) return base::Error::FromErrno(errno, "truncate " + path_);
  return WriteAll(fd_.get(), std::to_string(::getpid()), path_);
}

void InstanceSentinel::Unlock() {
  // The descriptor is closed before the unlink; a second call finds no file and logs the removal
  // error.
  fd_.Reset();
  if (::unlink(path_.c_str()) != 0) {
    log::Logger()
        ->WithError(base::Error::FromErrno(errno, "remove " + path_))
        .Error(
            "Could not release resources responsible for maintaining only one instance of the "
            "Orvix Client");
  }
}

}  // namespace orvix::cli
