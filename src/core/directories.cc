/*
 * Creates the agent's working-directory tree with fixed permission bits and widens private
 * directories below the plugin-storage root. MakeDirAll recurses up to the topmost missing parent,
 * then creates each level with mkdir followed by chmod, so the umask cannot narrow the requested
 * mode. CreateAllRequiredDirectories calls it over a fixed list and stops at the first failure.
 * UpdatePluginStorageDirectoryRights walks the subtree (OpenPrivateDirectories, using ReadDirNames
 * and PermissionText) only when the root itself did not already have 0750.
 */
#include "core/directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "log/logger.h"

namespace orvix::core {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPluginStorageMode = 0750;

// Walks the tree below `dir` (already handled) in name order without following symbolic links
// and opens up every private directory to the plugin-storage mode. Failures are logged and the
// walk goes on, so one bad entry does not leave the rest of the tree unreachable.
void OpenPrivateDirectories(const std::string& dir) {
  // Names come back sorted, so directories are visited and logged in a stable order.
  auto names = ReadDirNames(dir);
  if (!names) {
    log::Logger()->Error(base::Sprintf("Error walking through directories: %v", names.error()));
    return;
  }
  for (const std::string& name : *names) {
    std::string path = JoinPath({dir, name});
    struct stat st;
    // lstat reports a symbolic link as a link rather than its target, so a link to a directory
    // fails S_ISDIR below and is never entered or changed.
    if (::lstat(path.c_str(), &st) != 0) {
      log::Logger()->Error(base::Sprintf("Error walking through directories: %v",
                                         base::Error::FromErrno(errno, "lstat " + path)));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Only the nine permission bits are compared, so only an exact 0700 matches; 0711 or 0755 is
    // left as is.
    if ((st.st_mode & 0777) == kPrivateDirMode) {
      if (::chmod(path.c_str(), kPluginStorageMode) != 0) {
        log::Logger()->Error(base::Sprintf("Error changing permissions of directory %s: %v", path,
                                           base::Error::FromErrno(errno, "chmod " + path)));
      } else {
        log::Logger()->Info(base::Sprintf("Permissions of directory %s updated to %s", path,
                                          PermissionText(S_IFDIR | kPluginStorageMode)));
      }
    }
    // Descends whether or not this directory was changed, so a 0755 directory's 0700 child is
    // still opened.
    OpenPrivateDirectories(path);
  }
}

}  // namespace

base::Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing directory returns success without touching its mode; stat follows links, so a
    // link to a directory also counts.
    if (S_ISDIR(st.st_mode)) return {};
    // An existing non-directory fails with ENOTDIR and the text "mkdir <path>: not a directory".
    return base::Error::FromErrno(ENOTDIR, "mkdir " + path);
  }
  // Trimming matters for the parent: DirPath("a/b/") would give "a/b" again and recurse forever,
  // while DirPath("a/b") gives "a".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = DirPath(trimmed);
  // Recursion ends at ".", at "/" or when the path is its own parent, as for "/".
  if (parent != trimmed && parent != "." && parent != "/") {
    // Missing parents get the same mode as the leaf.
    ORVIX_RETURN_IF_ERROR(MakeDirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before the lstat below can overwrite it.
    int err = errno;
    // Someone else may have created it meanwhile; that is as good.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::FromErrno(err, "mkdir " + path);
  }
  // Reached only for a directory made here, so existing directories keep their modes.
  if (::chmod(path.c_str(), mode) != 0) return base::Error::FromErrno(errno, "chmod " + path);
  return {};
}

base::Status CreateAllRequiredDirectories(std::string_view work_dir, std::string_view log_dir) {
  // Order matters: the 0700 directories come first and plugin-storage last, so a failure leaves
  // every later entry uncreated.
  const std::pair<std::string, mode_t> dirs[] = {
      {TempDir(work_dir), kPrivateDirMode},
      {PluginsDir(work_dir), kPrivateDirMode},
      {InstalledManifestsDir(work_dir), kPrivateDirMode},
      {ORVIXClientOutboxDir(work_dir), kPrivateDirMode},
      {ORVIXClientLogDir(work_dir, log_dir), kPrivateDirMode},
      {PluginStorageRootDir(work_dir), kPluginStorageMode},
  };
  for (const auto& [dir, mode] : dirs) {
    if (auto st = MakeDirAll(dir, mode); !st) {
      return base::Errorf("failed to create required directory %s %w", dir, st.error());
    }
  }
  return {};
}

base::Status UpdatePluginStorageDirectoryRights(std::string_view work_dir) {
  const std::string root = PluginStorageRootDir(work_dir);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    return base::Errorf("storage directory not found %s %w", root,
                        base::Error::FromErrno(errno, "stat " + root));
  }
  // Only permission bits are compared; a root already at 0750 skips the subtree walk entirely.
  if ((st.st_mode & 0777) == kPluginStorageMode) {
    log::Logger()->Debug("Plugin storage has correct rights");
    return {};
  }
  if (::chmod(root.c_str(), kPluginStorageMode) != 0) {
    return base::Errorf("error changing plugin-storage folder permissions: %w",
                        base::Error::FromErrno(errno, "chmod " + root));
  }
  // Errors inside the walk are logged, not returned, so the call still succeeds once the root is
  // changed.
  OpenPrivateDirectories(root);
  return {};
}

std::string PermissionText(mode_t mode) {
  // One type character followed by nine permission characters.
  std::string out(10, '-');
  if (S_ISDIR(mode)) {
    out[0] = 'd';
  } else if (S_ISLNK(mode)) {
    // The 'L' for links is the only type besides 'd'; every other type keeps '-'.
    out[0] = 'L';
  }
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // 0400 >> i runs from owner read down to other execute; for 0750 the bits 0400, 0200, 0100,
    // 0040 and 0010 are set, giving "rwxr-x---".
    if (mode & (0400 >> i)) out[1 + i] = kLetters[i];
  }
  return out;
}

}  // namespace orvix::core
