/*
 * Restricts a privileged utility's process before it acts on anything. SecureStart checks that the
 * real user is root or the service user, then SecureProcess makes descriptors 0 to 2 open, closes
 * every higher one, keeps only the listed environment variables (some of them only for root), sets
 * umask 022 and moves to "/". The caller's former working directory is kept in a function-local
 * static, so FromCallerDir can still resolve relative paths the user typed against it. Before
 * SecureProcess runs, CallerDir answers with the current directory instead.
 */
#include "orvixclient-util/caller.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/strings.h"
#include "core/filepath.h"

extern char** environ;

namespace orvix::utilcmd {
namespace {

std::string CurrentDir() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : "/";
}

// Set by SecureProcess when it moves to "/"; until then the caller's directory is the current
// one, whenever it is asked for.
std::optional<std::string>& CallerDirStorage() {
  static std::optional<std::string> dir;
  return dir;
}

std::optional<uid_t> LookupUid(const char* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit for this value, and the buffer then falls back to 16
  // KiB.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// 0, 1 and 2 must be open, or the first file opened later would become "standard output".
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a closed descriptor (EBADF) is replaced. open returns the lowest free number, which is
    // often fd itself, and any other number is dup2'd into place and then closed.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

}  // namespace

base::Status CheckCaller(uid_t caller,
                         const std::function<std::optional<uid_t>(const char*)>& uid_of) {
  if (caller == 0) return {};
  if (auto service = uid_of(kServiceUser); service && *service == caller) return {};
  return base::Error(base::Sprintf("caller uid %d is neither root nor %s", caller, kServiceUser));
}

std::vector<std::string> KeptEnvironment(std::span<const std::string> environment,
                                         bool root_caller) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.size() == entry.size()) continue;  // no "=": not a variable
    for (const KeptVariable& kept : kKeptEnvironment) {
      // Names compare exactly. An entry marked root_only survives only when the caller is root.
      if (kept.name == name && (!kept.root_only || root_caller)) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

std::string SecureProcess(bool root_caller) {
  OpenStandardDescriptors();
  // close_range closes every descriptor from 3 upward in one call. If the syscall fails, each
  // descriptor up to 65535 is closed one by one.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }

  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  std::vector<std::string> kept = KeptEnvironment(all, root_caller);
  ::clearenv();
  for (const std::string& entry : kept) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }

  ::umask(022);
  // This has to be read before chdir, or the stored directory would always be "/".
  std::string caller_dir = CurrentDir();
  if (::chdir("/") != 0) {
    // "/" is always there; nothing sensible is left to do otherwise.
  }
  CallerDirStorage() = caller_dir;
  return caller_dir;
}

std::string CallerDir() {
  const auto& stored = CallerDirStorage();
  return stored ? *stored : CurrentDir();
}

std::string FromCallerDir(std::string_view path) {
  if (!path.empty() && path.front() == '/') return core::CleanPath(path);
  // An empty path resolves to the caller's directory itself through ".".
  return core::JoinPath({CallerDir(), path.empty() ? "." : path});
}

base::Status SecureStart() {
  OpenStandardDescriptors();
  const uid_t caller = ::getuid();
  // The check runs before SecureProcess, so a refused caller returns with its environment and
  // descriptors untouched.
  ORVIX_RETURN_IF_ERROR(CheckCaller(caller, LookupUid));
  SecureProcess(caller == 0);
  return {};
}

}  // namespace orvix::utilcmd
