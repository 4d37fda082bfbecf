// Helpers of the service control commands: becoming root for the work, the programs they run
// (found only in the system's own directories and started with a fixed environment), and a
// context that ends on a termination signal.
#ifndef ORVIXCLIENT_UTIL_SERVICE_CONTROL_H_
#define ORVIXCLIENT_UTIL_SERVICE_CONTROL_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace orvix::utilcmd {

// Where the programs of the service control commands are looked for, in order.
inline constexpr std::string_view kSystemProgramDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The program `name` in one of `dirs`: a regular executable file owned by root and writable by
// no one else, in a directory of the same kind. "exec: %q: executable file not found in the
// system directories" otherwise.
base::Result<std::string> FindSystemProgram(std::string_view name,
                                            const std::vector<std::string>& dirs = {
                                                std::begin(kSystemProgramDirs),
                                                std::end(kSystemProgramDirs)});

// The environment of those programs: a fixed PATH, and the system bus address where the
// process may trust its own environment.
std::vector<std::string> SystemProgramEnvironment();

// Sets the real user to root for its lifetime, so that the programs started and the bus see a
// root caller, then sets it back.
class RootUser {
 public:
  RootUser();
  ~RootUser();
  RootUser(const RootUser&) = delete;
  RootUser& operator=(const RootUser&) = delete;
  bool ok() const { return ok_; }
  // The real user before.
  uid_t original() const { return original_; }
  // What failed while setting it back, if anything.
  base::Status Restore();

 private:
  uid_t original_ = 0;
  bool ok_ = false;
  bool restored_ = false;
};

// A context that ends when the process gets SIGTERM or SIGINT while the object lives.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  sigset_t old_;
  std::jthread waiter_;
};

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_SERVICE_CONTROL_H_
