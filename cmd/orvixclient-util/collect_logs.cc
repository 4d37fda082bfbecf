// "collect-logs": the log files of a scope packed into one archive in the outbox.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/file.h"
#include "base/ids.h"
#include "base/strings.h"
#include "config/dynamic.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "keyring/keyring.h"
#include "log/logger.h"
#include "logcollect/collect.h"
#include "orvixclient-util/commands.h"
#include "orvixclient-util/frame.h"

namespace orvix::utilcmd {
namespace {

// One entry per -scope value. recursive decides whether ListLogFiles descends into subdirectories;
// needs_plugin makes -plugin-id required and validated.
struct Scope {
  const char* name;
  bool recursive;
  bool needs_plugin;
};
constexpr Scope kScopes[] = {
    {"all", true, false},   {"client", false, false},  {"plugins", true, false},
    {"plugin", true, true}, {"instance", false, true},
};

// "2GiB", "512MiB", "10KiB" or a number of bytes.
base::Result<uint64_t> ParseSize(std::string_view text) {
  // A suffix is matched case-sensitively and removed before the digits are checked, so "512MiB"
  // gives 512 × 2^20 = 536870912, while "GiB" alone or "2 GiB" is refused.
  uint64_t unit = 1;
  for (auto [suffix, mult] : {std::pair<std::string_view, uint64_t>{"GiB", 1ull << 30},
                              {"MiB", 1ull << 20},
                              {"KiB", 1ull << 10}}) {
    if (text.ends_with(suffix)) {
      text.remove_suffix(suffix.size());
      unit = mult;
      break;
    }
  }
  // At most 15 digits keeps the number below 10^15, so std::stoull below cannot throw
  // out_of_range.
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Errorf("invalid size %q", std::string(text));
  }
  return std::stoull(std::string(text)) * unit;
}

// "orvixlogs_2006-01-02T15-04-05+07-00.zip" for the local time now.
std::string DefaultArchiveName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  // strftime returns 0 when the text does not fit; the size checks below then leave the empty
  // stamp alone.
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string text(stamp, n);
  // The zone as +hh:mm, or Z for UTC.
  if (text.ends_with("+0000")) {
    text.replace(text.size() - 5, 5, "Z");
  } else if (text.size() >= 5) {
    // A zone of "+0700" becomes "+07:00" here and "+07-00" after the loop, which turns every
    // colon, the time's included, into '-'.
    text.insert(text.size() - 2, ":");
  }
  for (char& c : text) {
    if (c == ':') c = '-';
  }
  return "orvixlogs_" + text + ".zip";
}

// Runs fn creating and naming files with the caller's rights.
base::Status AsCaller(const std::function<base::Status()>& fn) {
  // The guard lives until fn returns, so everything fn creates is made under it.
  base::AsRealUserFiles as_caller;
  return fn();
}

// The tokens to mask: the access token in the working directory's secret storage, and the one
// the environment gives the agent.
std::vector<std::string> Secrets(const std::string& work_dir) {
  std::vector<std::string> out;
  // An empty token is skipped rather than added to the mask list.
  if (const char* env = std::getenv("ORVIX_ACCESS_TOKEN"); env != nullptr && *env != '\0') {
    out.emplace_back(env);
  }
  base::AsRealUserFiles as_caller;
  // A keyring that cannot be opened, or that holds no token, adds nothing and raises no error;
  // collection goes on.
  if (auto storage = keyring::New(config::kKeyringPrefix, work_dir, keyring::StoragePassword())) {
    if (auto token = (*storage)->Get(config::kAccessTokenKey); token && !token->empty()) {
      out.push_back(*token);
    }
  }
  return out;
}

}  // namespace

base::Status CollectLogsCommand::Run() {
  const Scope* scope = nullptr;
  for (const auto& s : kScopes) {
    // Scope names are unique, so scanning on without a break still finds the one matching entry.
    if (scope_ == s.name) scope = &s;
  }
  if (scope == nullptr) return base::Errorf("invalid scope: %s", scope_);
  if (scope->needs_plugin && plugin_id_.empty()) {
    return base::Error("plugin-id has to be provided");
  }
  // Both become parts of the path searched as root.
  if (scope->needs_plugin && !base::ComponentID::Valid(plugin_id_)) {
    return base::Errorf("invalid plugin-id: %q", plugin_id_);
  }
  // The instance identifier is checked only for the instance scope; other scopes ignore it.
  if (scope_ == "instance" && !base::InstanceID::Valid(instance_id_)) {
    return base::Errorf("invalid instance-id: %q", instance_id_);
  }
  if (work_dir_.empty()) return base::Error("work-dir flag cannot be empty");
  if (log_dir_.empty()) return base::Error("log-dir flag cannot be empty");
  ORVIX_ASSIGN_OR_RETURN(uint64_t max_size, ParseSize(max_size_));
  if (max_files_ < 1) return base::Error("max-files must be at least 1");

  ORVIX_ASSIGN_OR_RETURN(std::string work_dir, core::AbsolutePath(work_dir_));
  ORVIX_ASSIGN_OR_RETURN(std::string log_dir, core::AbsolutePath(log_dir_));
  const std::string outbox = core::ORVIXClientOutboxDir(work_dir);
  std::string archive =
      out_file_.empty() ? core::JoinPath({outbox, DefaultArchiveName()}) : out_file_;
  ORVIX_ASSIGN_OR_RETURN(archive, core::AbsolutePath(archive));
  const std::string name = core::BasePath(archive);
  // The archive must lie directly in the outbox. With an outbox O, an -out-file of O/sub/a.zip has
  // directory O/sub and is refused, as is a bare name of "..".
  if (core::DirPath(archive) != outbox || name.empty() || name == "." || name == "..") {
    return base::Errorf("out-file %s is not a file in %s", archive, outbox);
  }

  // The log directory is read as root: it must be the caller's own.
  const uid_t caller = ::getuid();
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd logs, logcollect::OpenDirNoFollow(log_dir));
  struct stat st;
  // The ownership check uses fstat on the descriptor that collection later reads through, so the
  // check and the reads see the same directory, not whatever the path names afterwards.
  if (::fstat(logs.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + log_dir);
  // A root caller may name any log directory.
  if (caller != 0 && st.st_uid != caller) {
    return base::Errorf("log-dir %s is not owned by the calling user", log_dir);
  }

  struct statvfs vfs;
  if (::statvfs(work_dir.c_str(), &vfs) != 0) {
    return base::Error::FromErrno(errno, "free space of " + work_dir);
  }
  // Blocks available to unprivileged users times the fragment size. It is compared against the
  // whole log directory, before scope, filter and limits narrow what is packed.
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  ORVIX_ASSIGN_OR_RETURN(uint64_t needed, logcollect::DirectorySize(log_dir));
  if (free_bytes < needed) {
    // Exit code 2 sets this refusal apart from other failures.
    return base::Error::WithExitCode(base::Error("not enough free space for log files"), 2);
  }

  log::Logger()
      ->WithField("logDir", log_dir)
      .WithField("filter", filter_)
      .WithField("zipPath", archive)
      .Info("Collecting logs...");
  // The scope's path below the log directory: empty for all and client, "plugins" for plugins,
  // "plugins/p" for plugin p, and "plugins/p/i" for instance i of p.
  std::string scope_rel;
  if (scope->needs_plugin) scope_rel = "plugins/" + plugin_id_;
  if (scope_ == "plugins") scope_rel = "plugins";
  if (scope_ == "instance") scope_rel += "/" + instance_id_;
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd scope_dir,
                         logcollect::OpenBeneath(logs.get(), scope_rel, true));
  // The scope path, with a trailing slash unless it is empty, is passed as the prefix for the
  // listed names.
  ORVIX_ASSIGN_OR_RETURN(
      std::vector<logcollect::LogFile> files,
      logcollect::ListLogFiles(scope_dir.get(), scope_rel.empty() ? "" : scope_rel + "/", filter_,
                               scope->recursive));
  if (files.empty()) return ErrNoLogFilesFound();
  // SelectNewest splits the list by -max-files and the parsed -max-size; whatever does not fit
  // ends up in left_out.
  logcollect::Selection chosen =
      logcollect::SelectNewest(std::move(files), static_cast<size_t>(max_files_), max_size);
  logcollect::ZipOptions opts{
      .prefix = "orvixclient", .secrets = Secrets(work_dir), .as_owner = AsCaller};
  for (const auto& f : chosen.left_out) {
    log::Logger()
        ->WithField("path", f.rel)
        .WithField("size", f.size)
        .Info("Log file left out of the archive (limits on files and size)");
    // The left-out names also reach ZipFiles through the options.
    opts.left_out.push_back(f.rel);
  }

  // The archive is the caller's: made in the caller's outbox with the caller's rights.
  core::UniqueFd out_dir;
  ORVIX_RETURN_IF_ERROR(AsCaller([&]() -> base::Status {
    // An existing outbox is reused. Creating and opening it both run with the caller's rights.
    if (::mkdir(outbox.c_str(), 0770) != 0 && errno != EEXIST) {
      return base::Error::FromErrno(errno, "create " + outbox);
    }
    ORVIX_ASSIGN_OR_RETURN(out_dir, logcollect::OpenDirNoFollow(outbox));
    return {};
  }));
  // The log files are read through the root-opened descriptor, while the archive is created
  // through the caller-opened outbox descriptor with mode 0640.
  ORVIX_RETURN_IF_ERROR(
      logcollect::ZipFiles(logs.get(), chosen.packed, out_dir.get(), name, 0640, opts));
  log::Logger()->WithField("zip", archive).Info("Zipping of logs finished successfully");
  return {};
}

}  // namespace orvix::utilcmd
