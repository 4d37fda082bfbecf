// What orvixclient-util does first, before it reads any file or option its caller names: it is
// installed set-user-ID root, so its caller, environment, descriptors, umask and working
// directory are all the caller's choice until they are put in order here.
#ifndef ORVIXCLIENT_UTIL_CALLER_H_
#define ORVIXCLIENT_UTIL_CALLER_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::utilcmd {

// The agent's service user, the only caller besides root.
inline constexpr char kServiceUser[] = "qvagent";

// The environment variables kept from the caller; everything else is dropped. A variable marked
// root_only is kept only when the caller is root.
struct KeptVariable {
  std::string_view name;
  bool root_only = false;
};
inline constexpr KeptVariable kKeptEnvironment[] = {
    // The cloud and the local configuration, as the agent's own service sets them.
    {"ZOLT_URL"},
    {"ORVIX_LOCAL_CONFIGURATION_FILE_PATH"},
    {"ORVIX_KEYRING_PASSWORD"},
    // An access token given to the agent this way is masked in collected logs.
    {"ORVIX_ACCESS_TOKEN"},
    // Service control talks to this system bus (tests run a private one); another caller's
    // choice of bus is not trusted.
    {"DBUS_SYSTEM_BUS_ADDRESS", true},
    // The user a root caller (the transient unit of an update) acts for.
    {"ORVIX_UPDATE_CALLER_UID", true},
    // Proxies, in both spellings.
    {"HTTP_PROXY"},
    {"HTTPS_PROXY"},
    {"NO_PROXY"},
    {"ALL_PROXY"},
    {"http_proxy"},
    {"https_proxy"},
    {"no_proxy"},
    {"all_proxy"},
    // Read-only host facts: the container and Kubernetes names "sn" reports.
    {"ORVIX_CONTAINER_HOSTNAME"},
    {"HOSTNAME"},
    {"KUBERNETES_SERVICE_HOST"},
    {"CLUSTER_UID"},
};

// The caller must be root or the service user (looked up by `uid_of`); otherwise
// "caller uid %d is neither root nor qvagent".
base::Status CheckCaller(uid_t caller,
                         const std::function<std::optional<uid_t>(const char*)>& uid_of);

// The entries of `environment` ("NAME=value") that the table keeps for this caller.
std::vector<std::string> KeptEnvironment(std::span<const std::string> environment,
                                         bool root_caller);

// Puts the process in order for a caller that is not trusted: descriptors 0-2 open (on
// /dev/null when they were closed) and every other one closed, the environment reduced to the
// table, umask 022, working directory "/". Returns the caller's working directory, which
// relative paths given on the command line are taken from.
std::string SecureProcess(bool root_caller);

// The caller's working directory as SecureProcess found it (the current one until then).
std::string CallerDir();
// `path` made absolute against the caller's working directory.
std::string FromCallerDir(std::string_view path);

// The whole start: the caller check (with the system's user database), then SecureProcess.
// On refusal the error is returned and nothing else has happened.
base::Status SecureStart();

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_CALLER_H_
