/*
 * Runs one elevated step of a plugin's signed manifest as root on the caller's behalf. It reads
 * the caller's configuration and installed plugin versions under the caller's identity, fetches
 * and checks the manifest, and picks the elevated exec step whose expanded command hashes to the
 * given value. Each work-directory path that step names is traced back to a download or unpacking,
 * which is fetched lazily into a root-only temporary directory. The step is then rewritten to use
 * those copies and run. For set-cap, the matched step must also name the same -path and
 * -capability, and the caller's file is swapped for a root-owned copy that carries the capability.
 */
#include "orvixclient-util/elevated.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>

#include "base/strings.h"
#include "cli/exit_error.h"
#include "compression/zip.h"
#include "config/config.h"
#include "core/beneath.h"
#include "core/command.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "deploy/installed.h"
#include "host/system_facts.h"
#include "http/client.h"
#include "log/logger.h"
#include "manifest/macros.h"
#include "orvixclient-util/caller.h"
#include "orvixclient-util/frame.h"
#include "tuf/repository.h"

namespace orvix::utilcmd {
namespace {

// The one error every refusal to map a path shares, so a step that names unmapped content always
// fails the same way.
base::Error NotSigned(const std::string& shown) {
  return base::Error(
      base::Sprintf("elevated step names %s, which is not signed repository content", shown));
}

// `path` below `root` as a relative path, when it lies strictly below it.
std::optional<std::string> Below(const std::string& root, const std::string& path) {
  // Both sides are cleaned before comparing. For example, root "/w" and path "/w/a/b" give "a/b".
  // "/w" itself gives nothing, because it is not longer than "/w" plus a slash. "/wx" gives
  // nothing, because the character after "/w" is not a slash. A root of "/" is handled apart,
  // since its clean form already ends in the separator: "/a" gives "a" and "/" gives nothing.
  const std::string r = core::CleanPath(root);
  const std::string p = core::CleanPath(path);
  if (r == "/") return p.size() > 1 && p[0] == '/' ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') {
    return std::nullopt;
  }
  return p.substr(r.size() + 1);
}

// `rel` is `base` or lies below it (both relative and clean).
bool AtOrBelow(const std::string& base, const std::string& rel) {
  // The slash check keeps sibling prefixes apart. With base "plugins/x", "plugins/x/1" matches but
  // "plugins/xy" does not.
  return rel == base || (rel.size() > base.size() && rel.compare(0, base.size(), base) == 0 &&
                         rel[base.size()] == '/');
}

// The step's command and arguments with the macros the utility expands.
base::Result<manifest::ExecAction> ResolveCmdMacros(const manifest::ExecAction& step,
                                                    const base::ComponentID& id,
                                                    const semver::Version& version,
                                                    const std::string& work_dir,
                                                    const std::string& log_dir,
                                                    const manifest::InstalledVersions& installed) {
  // The resolver is built for this component and version with a default instance ID. If it cannot
  // be built, the whole lookup fails with ErrUnableToCreateResolver.
  auto resolver =
      manifest::NewMacroResolver(id, base::InstanceID(), version, work_dir, installed, "", log_dir);
  if (!resolver) return ErrUnableToCreateResolver();
  manifest::ExecAction out = step;
  // Fewer macros than the agent expands: a step that uses others never matches here.
  static const std::vector<manifest::Macro> kCommandMacros = {
      manifest::Macro::kTempDir, manifest::Macro::kPluginDir, manifest::Macro::kSetcap};
  static const std::vector<manifest::Macro> kArgsMacros = {manifest::Macro::kTempDir,
                                                           manifest::Macro::kPluginDir};
  // The command and the arguments are expanded with different lists: only the command may carry
  // the setcap macro. Any resolution error ends consideration of this step.
  ORVIX_ASSIGN_OR_RETURN(out.Command, resolver->Resolve(step.Command, kCommandMacros));
  for (std::string& arg : out.Args) {
    ORVIX_RETURN_IF_ERROR(resolver->ResolveInPlace(arg, kArgsMacros));
  }
  log::Logger()->WithField("cmd", out.Command).Debug("Cmd after macros resolved");
  log::Logger()
      ->WithField("args", base::JoinStrings(out.Args, " "))
      .Debug("Args after macros resolved");
  return out;
}

// The value following `flag` among the step's arguments.
std::optional<std::string> FlagValue(const std::vector<std::string>& args, std::string_view flag) {
  // The first occurrence wins. With {"-path", "/a", "-path", "/b"} the result is "/a". A flag that
  // is the last argument has no value and is not returned.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace

// Uses the real ids, which under a setuid-root binary are those of whoever started it.
AsCaller::AsCaller() : AsCaller(::getuid(), ::getgid()) {}

// The effective ids are saved first so the destructor can put them back. A failure aborts rather
// than returning, because a constructor cannot report it.
AsCaller::AsCaller(uid_t uid, gid_t gid) : euid_(::geteuid()), egid_(::getegid()) {
  // The group first: once the user is no longer root it could not be changed.
  if (::setegid(gid) != 0 || ::seteuid(uid) != 0) {
    // Continuing as root would read the caller's files with root's rights.
    log::Logger()->Error("cannot take the caller's identity");
    std::abort();
  }
}

// Works in the reverse order of the constructor: the user id goes back to root first, since only
// then may the group be changed back.
AsCaller::~AsCaller() {
  if (::seteuid(euid_) != 0 || ::setegid(egid_) != 0) {
    log::Logger()->Error("cannot return to the utility's identity");
    std::abort();
  }
}

base::Result<config::Config> LoadCallerConfig(const std::string& work_dir,
                                              const std::string& config_file,
                                              const std::string& dynamic_config,
                                              const std::string& local_config,
                                              std::optional<std::pair<uid_t, gid_t>> as) {
  // The optional keeps the switched identity alive until the function returns, so LoadAllConfigs
  // runs entirely with the caller's (or `as`'s) rights.
  std::optional<AsCaller> as_caller;
  if (as) {
    as_caller.emplace(as->first, as->second);
  } else {
    as_caller.emplace();
  }
  return config::LoadAllConfigs(config::ProgramLocation{.program_dir = core::ExecutableDir(),
                                                        .executable_dir = core::ExecutableDir()},
                                work_dir, config_file, dynamic_config, local_config);
}

base::Result<std::unique_ptr<RootOnlyDir>> RootOnlyDir::Make(const std::string& prefix) {
  // mkdtemp replaces the XXXXXX in place, so `tmpl` holds the created path afterwards.
  std::string tmpl = prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Error::FromErrno(errno, "create a directory only root can reach");
  }
  // Ownership is taken before the checks below, so the destructor removes the directory even when
  // a check refuses it.
  auto dir = std::unique_ptr<RootOnlyDir>(new RootOnlyDir(tmpl));
  struct stat st {};
  // lstat does not follow a link at the new name. The mode must be exactly 0700, with no setuid,
  // setgid or sticky bits, and the owner must be uid 0.
  if (::lstat(tmpl.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 07777) != 0700) {
    return base::Errorf("%s is not a directory only root can reach", tmpl);
  }
  return dir;
}

RootOnlyDir::~RootOnlyDir() {
  // A destructor cannot return a status, so a failed removal is only logged.
  if (auto s = core::RemoveTree(path_); !s) {
    log::Logger()->WithError(s.error()).Warn("Could not remove a temporary directory");
  }
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "statvfs " + path);
  // f_bavail counts blocks available to unprivileged writers, in units of f_frsize. For example,
  // 1000 blocks of 4096 bytes give 4096000. The cast comes before the multiplication so the
  // product is taken in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

base::Status CheckElevatedOptions(const ElevatedOptions& o) {
  // The checks are cheap and ordered so that no configuration is read and nothing is fetched when
  // a flag is wrong.
  if (!o.any_flag) return ErrNoFlagsSet();
  if (o.work_dir.empty()) return base::Error("work-dir flag cannot be empty");
  if (o.set_cap) {
    // Before anything is fetched: nothing but this one capability is ever handed out.
    if (o.capability != kAllowedCapability) {
      return base::Errorf("%q capability is not available to use", o.capability);
    }
    // Only the path's existence is checked here, with the caller's rights and without following a
    // final link. A missing file fails before any download starts.
    AsCaller as_caller;
    struct stat st {};
    const std::string path = FromCallerDir(o.path);
    if (::lstat(path.c_str(), &st) != 0) {
      return base::Error::FromErrno(errno, base::Sprintf("stat %s", o.path));
    }
  }
  return {};
}

std::vector<Write> WritesOf(const manifest::Profile& expanded, const std::string& work_dir) {
  // Downloads are only taken from preinstallation (section 0) and unpackings only from
  // installation (section 1). Each keeps its index, so positions compare in running order.
  std::vector<Write> out;
  for (size_t i = 0; i < expanded.Preinstallation.size(); ++i) {
    const auto& step = expanded.Preinstallation[i];
    if (!step.Download) continue;
    auto rel = Below(work_dir, step.Download->Target);
    if (!rel) continue;
    out.push_back({.at = {0, i}, .rel = *rel, .download = *step.Download});
  }
  for (size_t i = 0; i < expanded.Installation.size(); ++i) {
    const auto& step = expanded.Installation[i];
    if (!step.Unzip) continue;
    auto rel = Below(work_dir, step.Unzip->Dir);
    if (!rel) continue;
    out.push_back({.at = {1, i}, .unzip = true, .rel = *rel, .zip = step.Unzip->Zip});
  }
  return out;
}

base::Result<std::vector<NamedPath>> NamedWorkPaths(const manifest::ExecAction& step,
                                                    const std::string& work_dir) {
  // What ends a path in a command line: blanks, quotes and shell operators. Ending too early is
  // harmless (the rest then lies inside the copy), ending too late only refuses the step.
  static constexpr std::string_view kPathEnds = " \t\n\r'\"`;&|<>()";
  // Names in a step are compared against the clean form of the work directory. A step that writes
  // it unclean is not matched by this search.
  const std::string w = core::CleanPath(work_dir);
  std::vector<NamedPath> out;
  // Index 0 is the command and i + 1 is argument i, which is the numbering NamedPath::text and
  // StepOnCopies rely on.
  std::vector<const std::string*> texts = {&step.Command};
  for (const std::string& a : step.Args) texts.push_back(&a);
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = *texts[t];
    for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) {
      const size_t after = at + w.size();
      // "/w" is mentioned in "/w/x" and "/w", not in "/wx".
      if (w != "/" && after < text.size() && text[after] != '/' &&
          kPathEnds.find(text[after]) == std::string_view::npos) {
        continue;
      }
      // find_first_of gives npos when no delimiter follows, and min clamps that to the end of the
      // text.
      const size_t end = std::min(text.find_first_of(kPathEnds, after), text.size());
      const std::string named = text.substr(at, end - at);
      // The name as written must be the clean one: "W/a/../../etc" is not below W.
      auto rel = Below(w, named);
      // Only the literal clean spelling passes. "/w/a/../b" cleans to rel "b", the join gives
      // "/w/b", that differs from the text, and the step is refused.
      if (!rel || core::JoinPath({w, *rel}) != named) return NotSigned(named);
      out.push_back({.text = t, .offset = at, .length = named.size(), .rel = *rel});
      // The loop adds one afterwards, so the next search starts at `end`. This skips the rest of
      // the name just taken, so a mention inside it is never matched again.
      at = end - 1;
    }
  }
  return out;
}

base::Result<std::vector<Write>> DependencyWrites(const manifest::ExecAction& step,
                                                  const manifest::Profile& profile,
                                                  const manifest::InstalledVersions& installed,
                                                  const std::string& work_dir,
                                                  const SignedProfileFn& signed_profile) {
  ORVIX_ASSIGN_OR_RETURN(std::vector<NamedPath> named, NamedWorkPaths(step, work_dir));
  std::vector<Write> out;
  for (const manifest::Dependency& dep : profile.Dependencies) {
    auto version = installed.find(dep.ID);
    if (version == installed.end()) continue;
    // This is the dependency's plugin directory relative to the work directory, for the version
    // recorded as installed. A declared dependency with no installed version is skipped.
    const std::string dir = core::JoinPath({"plugins", dep.ID.str(), version->second.String()});
    // A dependency whose directory the step never names is skipped, so its manifest is not
    // downloaded.
    if (std::none_of(named.begin(), named.end(),
                     [&](const NamedPath& n) { return AtOrBelow(dir, n.rel); })) {
      continue;
    }
    auto dep_profile = signed_profile(dep.ID, version->second);
    if (!dep_profile) {
      return dep_profile.error().Wrap(
          base::Sprintf("dependency %s %s", dep.ID.str(), version->second.String()));
    }
    for (Write w : WritesOf(*dep_profile, work_dir)) {
      // Preinstallation goes from 0 to -2 and installation from 1 to -1, so every dependency write
      // compares earlier than any step of the component itself.
      w.at.section -= 2;
      out.push_back(std::move(w));
    }
  }
  return out;
}

base::Result<std::string> SignedCopies::CopyOf(const std::string& rel, StepPosition at,
                                               const std::string& shown) {
  // The last write before `at` that made this path.
  std::optional<size_t> found;
  // Takes the last match in vector order among writes before `at`. An unpacking covers its whole
  // directory; a download covers only its exact target. For example, with a download of "a.zip" at
  // {0,1} and an unpacking into "lib" at {1,0}, rel "lib/x.so" at {1,3} finds the unpacking.
  for (size_t i = 0; i < writes_.size(); ++i) {
    const Write& w = writes_[i];
    if (!(w.at < at)) continue;
    if (w.unzip ? AtOrBelow(w.rel, rel) : w.rel == rel) found = i;
  }
  if (!found) return NotSigned(shown);
  // Materialize remembers each write's result, so a path requested twice is fetched or unpacked
  // once.
  ORVIX_RETURN_IF_ERROR(Materialize(*found, shown));
  const std::string copy = core::JoinPath({copies_, rel});
  // The entry is reached through a descriptor of the copies directory, so a link inside the
  // unpacked tree cannot lead the check outside it.
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd root, core::OpenDir(copies_));
  // The archive may not hold this entry at all.
  if (!core::OpenBeneath(root.get(), rel, O_PATH)) return NotSigned(shown);
  return copy;
}

base::Status SignedCopies::Materialize(size_t index, const std::string& shown) {
  // Failures are cached too, so a write that failed once is not tried again.
  if (auto it = done_.find(index); it != done_.end()) return it->second;
  const Write& w = writes_[index];
  base::Status result = [&]() -> base::Status {
    ORVIX_ASSIGN_OR_RETURN(core::UniqueFd root, core::OpenDir(copies_));
    if (!w.unzip) {
      // DirPath gives "." for a file directly below the work directory, which needs no directories
      // made.
      const std::string dir = core::DirPath(w.rel);
      if (dir != ".") {
        ORVIX_RETURN_IF_ERROR(core::MakeDirsBeneath(root.get(), dir, 0700));
      }
      return fetch_(w.download, core::JoinPath({copies_, w.rel}), copies_);
    }
    // The archive as the steps before this unpacking left it: itself a signed download.
    std::optional<std::string> zip_rel;
    // Takes the last download of the archive path strictly before this unpacking. A later download
    // of the same name does not count.
    for (const Write& d : writes_) {
      if (!d.unzip && d.at < w.at && core::CleanPath(d.download.Target) == core::CleanPath(w.zip)) {
        zip_rel = d.rel;
      }
    }
    if (!zip_rel) return NotSigned(w.zip);
    // Recursion only reaches writes strictly earlier than this one, so it always ends.
    ORVIX_ASSIGN_OR_RETURN(std::string zip, CopyOf(*zip_rel, w.at, shown));
    // The declared sizes must fit the free space too, so a large archive is refused before
    // anything is written rather than failing half-way.
    ORVIX_ASSIGN_OR_RETURN(uint64_t free, FreeSpace(copies_));
    // For example, with 10 GiB free the limit is whichever is smaller, kMaxUnzipSize or 10 GiB.
    const uint64_t limit = std::min(compression::kMaxUnzipSize, free);
    auto written = compression::Unzip(zip, copies_, w.rel, limit);
    if (!written) return written.error();
    return {};
  }();
  // The result is stored only after the work finishes. The recursion above never asks for this
  // same index, because it only reaches earlier writes.
  done_[index] = result;
  return result;
}

base::Result<manifest::ExecAction> StepOnCopies(const manifest::ExecAction& step, StepPosition at,
                                                const std::string& work_dir, SignedCopies& copies) {
  ORVIX_ASSIGN_OR_RETURN(std::vector<NamedPath> named, NamedWorkPaths(step, work_dir));
  manifest::ExecAction out = step;
  // From the last to the first, so that the offsets of the earlier ones stay valid.
  for (auto n = named.rbegin(); n != named.rend(); ++n) {
    // This uses the same numbering as NamedWorkPaths: 0 is the command, otherwise the argument at
    // text - 1.
    std::string& text = n->text == 0 ? out.Command : out.Args[n->text - 1];
    ORVIX_ASSIGN_OR_RETURN(std::string copy,
                           copies.CopyOf(n->rel, at, text.substr(n->offset, n->length)));
    // Each name is replaced by an absolute path inside the root-only copies directory.
    text.replace(n->offset, n->length, copy);
  }
  // A bare command name is resolved in the fixed search path, so the caller's PATH never chooses
  // the binary.
  if (out.Command.find('/') == std::string::npos) {
    ORVIX_ASSIGN_OR_RETURN(out.Command, core::LookPath(out.Command, kStepPath));
  }
  return out;
}

base::Status RunStep(const manifest::ExecAction& step) {
  core::Command cmd(step.Command, step.Args);
  // The environment is replaced rather than extended, so nothing of the caller's environment
  // reaches the step.
  cmd.set_env(std::vector<std::string>(std::begin(kStepEnvironment), std::end(kStepEnvironment)));
  cmd.set_dir("/");
  // All ids 0 and no groups of the caller: shells drop privileges when real and effective ids
  // differ.
  cmd.set_credential(core::Credential{0, 0});
  cmd.set_stdout_handler([](std::string_view line) {
    std::string l(line);
    l += '\n';
    (void)!::write(1, l.data(), l.size());
  });
  cmd.set_stderr_handler([](std::string_view line) {
    std::string l(line);
    l += '\n';
    (void)!::write(2, l.data(), l.size());
  });
  ORVIX_ASSIGN_OR_RETURN(core::ExitStatus status, cmd.Run());
  if (status.Success()) return {};
  // For example, a step killed by signal 9 reports 137.
  const int code = status.exited ? status.code : 128 + status.signal;
  return cli::ExitError(status.ToStatus().error(), code);
}

base::Status ReplaceWithCapability(const std::string& path, const std::string& signed_copy,
                                   const std::string& capability, uid_t owner) {
  const std::string clean = core::CleanPath(path);
  const std::string dir = core::DirPath(clean);
  const std::string name = core::BasePath(clean);
  // These names would make the directory itself, or its parent, the target.
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return base::Errorf("%s is not a file name", path);
  }
  core::UniqueFd dirfd;
  {
    // Reached with the caller's rights, and through no link at all.
    AsCaller as_caller;
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // Any symbolic link in any component of the directory makes the open fail, not only in the
    // last one.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    if (fd < 0) return base::Error::FromErrno(errno, base::Sprintf("open %s", dir));
    dirfd = core::UniqueFd(static_cast<int>(fd));
  }
  struct stat st {};
  if (::fstat(dirfd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + dir);
  // Ownership is checked on the opened descriptor, so the directory checked is the same one
  // written into below.
  if (st.st_uid != owner) {
    return base::Errorf("%s belongs to uid %d, not to the caller", dir,
                        static_cast<int>(st.st_uid));
  }
  // A link at `name` is reported as a link, so it fails the regular-file test instead of pointing
  // elsewhere.
  if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Error::FromErrno(errno, base::Sprintf("stat %s", path));
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);

  cap_t caps = ::cap_from_text(capability.c_str());
  if (caps == nullptr) return base::Error::FromErrno(errno, "parse capability " + capability);
  // Frees the capability set on every return path.
  std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> caps_owner(caps, ::cap_free);

  // Refuses a signed copy that is itself a symbolic link.
  int src = ::open(signed_copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return base::Error::FromErrno(errno, "open " + signed_copy);
  core::UniqueFd src_fd(src);

  std::random_device rd;
  const std::string tmp = "." + name + ".setcap-" + std::to_string(rd());
  // O_EXCL makes the create fail if the random name already exists, rather than reusing a file
  // someone else placed there.
  int out = ::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0700);
  if (out < 0) return base::Error::FromErrno(errno, base::Sprintf("create %s/%s", dir, tmp));
  core::UniqueFd out_fd(out);
  base::Status result = [&]() -> base::Status {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src_fd.get(), buf, sizeof buf);
      // An interrupted read is retried. A short write is continued from the offset it reached.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::FromErrno(errno, "read " + signed_copy);
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out_fd.get(), buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Error::FromErrno(errno, base::Sprintf("write %s/%s", dir, tmp));
        off += w;
      }
    }
    // Owner and mode before the capability: changing the owner clears it.
    if (::fchown(out_fd.get(), 0, 0) != 0) return base::Error::FromErrno(errno, "chown " + tmp);
    if (::fchmod(out_fd.get(), 0755) != 0) return base::Error::FromErrno(errno, "chmod " + tmp);
    // The capability is set through the descriptor, so it lands on the file just written whatever
    // happens to the name meanwhile.
    if (::cap_set_fd(out_fd.get(), caps) != 0) {
      return base::Error::FromErrno(errno, base::Sprintf("set capability on %s", path));
    }
    // The data is made durable before the rename makes it visible under `name`.
    if (::fsync(out_fd.get()) != 0) return base::Error::FromErrno(errno, "sync " + tmp);
    // Both names are in the same directory descriptor, so the rename replaces `path` in one step.
    if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str()) != 0) {
      return base::Error::FromErrno(errno, base::Sprintf("rename over %s", path));
    }
    return {};
  }();
  // After a successful rename the temporary name no longer exists; this only removes it on
  // failure.
  if (!result) ::unlinkat(dirfd.get(), tmp.c_str(), 0);
  return result;
}

base::Status RunElevated(const ElevatedOptions& o) {
  ORVIX_RETURN_IF_ERROR(CheckElevatedOptions(o));
  const std::string work_dir = FromCallerDir(o.work_dir);
  // Empty options stay empty, so an unset configuration file remains unset.
  auto path_of = [](const std::string& p) { return p.empty() ? p : FromCallerDir(p); };

  // 1-2: configuration, read with the caller's rights only.
  manifest::InstalledVersions installed;
  ORVIX_ASSIGN_OR_RETURN(config::Config cfg,
                         LoadCallerConfig(work_dir, path_of(o.config_file),
                                          path_of(o.dynamic_config), path_of(o.local_config)));
  if (!o.log_dir.empty()) cfg.Log.Dir = path_of(o.log_dir);
  const config::TUFConfig tuf_config = config::ResolveTUFConfig(cfg);
  log::Logger()
      ->WithField("work_dir", work_dir)
      .WithField("config_file", o.config_file)
      .WithField("dynamic_config", o.dynamic_config)
      .WithField("local_config", o.local_config)
      .WithField("tuf_base_url", tuf_config.TUFBaseURL)
      .Info("Resolved configuration");

  // 3-5: the signed manifest and this host's profile.
  ORVIX_ASSIGN_OR_RETURN(base::ComponentID id, base::ComponentID::Parse(o.plugin_name));
  ORVIX_ASSIGN_OR_RETURN(semver::Version version, semver::Version::Parse(o.version));
  const base::Context ctx = base::Context::Background();
  std::unique_ptr<http::Client> client = http::NewCurlClient();
  ORVIX_ASSIGN_OR_RETURN(
      std::unique_ptr<tuf::Downloader> downloader,
      tuf::NewDownloader(ctx, client.get(), cfg.OrvixService.DownloadResourceTimeout,
                         tuf_config.TUFBaseURL, tuf_config.RootJSON));
  ORVIX_ASSIGN_OR_RETURN(std::string bytes, downloader->DownloadManifest(id.str(), version));
  ORVIX_ASSIGN_OR_RETURN(manifest::Manifest m, manifest::Parse(bytes));
  // The target's name is signed as well as its bytes; both must name what was asked for.
  if (!m.Version || m.Version->String() != version.String() || (!m.ID.empty() && m.ID != id)) {
    return base::Errorf("the signed manifest of %s %s describes another version or component",
                        id.str(), version.String());
  }
  host::SystemFacts facts;
  manifest::ProfileMatch match = manifest::ResolveProfile(m, manifest::GetSystemAttributes(facts));
  // Zero or several matching profiles both refuse, so the step is never taken from a guessed
  // profile.
  if (match.count != 1 || !match.profile) return ErrNoProfileMatched();
  const manifest::Profile& profile = *match.profile;

  {
    AsCaller as_caller;
    // Installed versions are read from the caller's directory with the caller's rights. They feed
    // both macro expansion and dependency lookup.
    auto versions = deploy::InstalledPluginVersions(work_dir);
    if (!versions) return versions.error();
    installed = std::move(versions).value();
  }

  // Matching: preinstallation first, then installation; elevated exec steps only.
  std::optional<manifest::ExecAction> matched;
  StepPosition at;
  // Returns an error when expansion fails, false on a mismatch, and true once it has set `matched`
  // and `at`.
  auto consider = [&](const manifest::ExecAction& step, StepPosition pos) -> base::Result<bool> {
    auto expanded = ResolveCmdMacros(step, id, version, work_dir, cfg.Log.Dir, installed);
    if (!expanded) return expanded.error();
    const std::string hash = manifest::HashCmd(*expanded);
    if (hash != o.cmd_hash) {
      log::Logger()
          ->WithField("cmd", step.Command)
          .WithField("calculated_hash", hash)
          .Debug("Passed in hash does not match the calculated hash for cmd");
      return false;
    }
    // For set-cap, a matching hash is not enough: the step's own -path and -capability values must
    // equal the requested ones. A step lacking either flag compares unequal and is passed over.
    if (o.set_cap && (FlagValue(expanded->Args, "-path") != o.path ||
                      FlagValue(expanded->Args, "-capability") != o.capability)) {
      return false;
    }
    log::Logger()
        ->WithField("cmd", step.Command)
        .WithField("calculated_hash", hash)
        .Debug("Found a match for passed in hash and cmd");
    matched = std::move(expanded).value();
    at = pos;
    return true;
  };
  // The first matching step wins, and the loops stop as soon as `matched` is set.
  for (size_t i = 0; i < profile.Preinstallation.size() && !matched; ++i) {
    const auto& step = profile.Preinstallation[i];
    if (!step.Exec || !step.Exec->Elevated) continue;
    auto r = consider(*step.Exec, {0, i});
    if (!r) break;  // an expansion failure ends the section
  }
  for (size_t i = 0; i < profile.Installation.size() && !matched; ++i) {
    const auto& step = profile.Installation[i];
    if (!step.Exec || !step.Exec->Elevated) continue;
    auto r = consider(*step.Exec, {1, i});
    if (!r) break;
  }
  if (!matched) return ErrNoCommandMatchedHash();

  // The writes of a profile as the agent expanded them, to map the step's files to their
  // signed sources.
  auto expand = [&](manifest::Profile p, const base::ComponentID& pid,
                    const semver::Version& pversion) -> base::Result<manifest::Profile> {
    // The profile is taken by value, so expanding it leaves the matched profile untouched.
    ORVIX_RETURN_IF_ERROR(p.ResolvePreinstallation(pid, base::InstanceID(), pversion, work_dir,
                                                   "", cfg.Log.Dir, installed));
    ORVIX_RETURN_IF_ERROR(p.ResolveInstallation(pid, base::InstanceID(), pversion, work_dir, "",
                                                cfg.Log.Dir, installed));
    return p;
  };
  ORVIX_ASSIGN_OR_RETURN(manifest::Profile expanded, expand(profile, id, version));
  // Writes come from the whole expanded profile, since the matched step may name files written by
  // any earlier step.
  std::vector<Write> writes = WritesOf(expanded, work_dir);
  // Files of a dependency ($PLUGIN_DIR(X)) come from that dependency's own signed manifest.
  auto dependency_profile = [&](const base::ComponentID& dep_id, const semver::Version& dep_version)
      -> base::Result<manifest::Profile> {
    ORVIX_ASSIGN_OR_RETURN(std::string dep_bytes,
                           downloader->DownloadManifest(dep_id.str(), dep_version));
    ORVIX_ASSIGN_OR_RETURN(manifest::Manifest dm, manifest::Parse(dep_bytes));
    if (!dm.Version || dm.Version->String() != dep_version.String() ||
        (!dm.ID.empty() && dm.ID != dep_id)) {
      return base::Errorf("the signed manifest of %s %s describes another version or component",
                          dep_id.str(), dep_version.String());
    }
    manifest::ProfileMatch dep_match =
        manifest::ResolveProfile(dm, manifest::GetSystemAttributes(facts));
    if (dep_match.count != 1 || !dep_match.profile) return ErrNoProfileMatched();
    return expand(*dep_match.profile, dep_id, dep_version);
  };
  ORVIX_ASSIGN_OR_RETURN(
      std::vector<Write> dependency_writes,
      DependencyWrites(*matched, profile, installed, work_dir, dependency_profile));
  // CopyOf takes the last match in vector order, so dependency writes go in front to keep the
  // vector in running order.
  writes.insert(writes.begin(), dependency_writes.begin(), dependency_writes.end());
  ORVIX_ASSIGN_OR_RETURN(std::unique_ptr<RootOnlyDir> copies_dir,
                         RootOnlyDir::Make("/tmp/orvixclient-elevated-"));
  auto fetch = [&](const manifest::Download& step, const std::string& target,
                   const std::string& root) -> base::Status {
    // An artifact download is checked against the free space before any byte is written. A
    // download without an artifact skips this check.
    if (!step.Artifact.empty()) {
      ORVIX_ASSIGN_OR_RETURN(uint64_t length, downloader->ContentLength(step));
      ORVIX_ASSIGN_OR_RETURN(uint64_t free, FreeSpace(root));
      if (length > free) {
        return base::Errorf("not enough free space in %s for %s: %d bytes needed, %d free", root,
                            step.Artifact, length, free);
      }
    }
    // Only the target is redirected, into the root-only directory. The rest of the signed download
    // step is kept as given.
    manifest::Download copy = step;
    copy.Target = target;
    return downloader->DownloadResource(copy, root);
  };
  SignedCopies copies(std::move(writes), copies_dir->path(), fetch);

  if (!o.set_cap) {
    ORVIX_ASSIGN_OR_RETURN(manifest::ExecAction on_copies,
                           StepOnCopies(*matched, at, work_dir, copies));
    log::Logger()
        ->WithField("cmd", on_copies.Command)
        .WithField("args", base::JoinStrings(on_copies.Args, " "))
        .Info("Running elevated step on signed copies");
    // run-elevated ends here with the step's own result or exit code.
    return RunStep(on_copies);
  }
  const std::string target = FromCallerDir(o.path);
  auto rel = Below(work_dir, target);
  // set-cap only replaces files below the work directory, each mapped to its signed copy as of the
  // matched step.
  if (!rel) return NotSigned(o.path);
  ORVIX_ASSIGN_OR_RETURN(std::string signed_copy, copies.CopyOf(*rel, at, o.path));
  struct stat st {};
  // An archive entry could be a directory or a link, and only a regular file may be copied over
  // the caller's file.
  if (::lstat(signed_copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf("%s is not a regular file of the signed content", o.path);
  }
  // The real uid is the caller, so the target's directory must belong to whoever ran the utility.
  return ReplaceWithCapability(target, signed_copy, o.capability, ::getuid());
}

}  // namespace orvix::utilcmd
