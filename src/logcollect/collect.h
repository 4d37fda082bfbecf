// Collecting log files into a ZIP archive for support, as the set-user-ID utility does it: the
// log directory is read as root, so nothing in it can make the collector follow a link, open
// something other than a regular file, or pack the agent's configuration and secrets; the
// archive is written with the caller's rights and appears whole or not at all.
#ifndef ORVIX_LOGCOLLECT_COLLECT_H_
#define ORVIX_LOGCOLLECT_COLLECT_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "core/fd.h"

namespace orvix::logcollect {

// A regular file found below the log directory, as it was when listed.
struct LogFile {
  std::string rel;  // path relative to the log directory, "/"-separated
  uint64_t size = 0;
  std::time_t mtime = 0;
  mode_t mode = 0;
};

// Opens a directory without following a link in its last component.
base::Result<core::UniqueFd> OpenDirNoFollow(const std::string& path);
// Opens `rel` below `dir` one component at a time, never following a link and never blocking on
// a FIFO; only a directory (want_dir) or a regular file is accepted.
base::Result<core::UniqueFd> OpenBeneath(int dir, std::string_view rel, bool want_dir);

// The files of the tree below `dir` (or its own entries only, without `recursive`) whose base
// name contains `filter`. Links, FIFOs, sockets and devices are passed over; so are the agent's
// configuration and secret-storage files. `prefix` is put in front of every relative path. The
// first entry that cannot be read ends the listing with its error.
base::Result<std::vector<LogFile>> ListLogFiles(int dir, const std::string& prefix,
                                                std::string_view filter, bool recursive);

// Whether a file of this name is configuration or a secret, never to be packed.
bool IsConfigurationOrSecret(std::string_view base_name);

// The total size of every non-directory entry below `path`, links not followed; entries below
// the top that cannot be read are skipped. "error walking directory: %w" when the top cannot
// be read.
base::Result<uint64_t> DirectorySize(const std::string& path);

// Splits the files, newest first, into those within the limits and those left out.
struct Selection {
  std::vector<LogFile> packed;
  std::vector<LogFile> left_out;
};
Selection SelectNewest(std::vector<LogFile> files, size_t max_files, uint64_t max_bytes);

struct ZipOptions {
  // Put in front of every entry name ("orvixclient").
  std::string prefix;
  // Replaced by "[***]" in every packed file that is not itself compressed.
  std::vector<std::string> secrets;
  // Names of the files left out, written to a note entry when not empty.
  std::vector<std::string> left_out;
  // Runs the creation and the naming of the archive file, e.g. with the rights of the user it
  // is written for; the log files are read outside it. Unset: as the process.
  std::function<base::Status(const std::function<base::Status()>&)> as_owner;
};

// Writes the archive of `files` (relative to the directory `base`) into the directory `out_dir`
// under `name`, with `mode`: an unnamed file while it is written, given its name only once it is
// complete, replacing an older file of that name. Each file is read up to its listed size; one
// that has gone or is no longer a regular file is packed empty. Entries are Deflate-compressed
// and keep the files' modification times and modes.
base::Status ZipFiles(int base, const std::vector<LogFile>& files, int out_dir,
                      const std::string& name, mode_t mode, const ZipOptions& options);

// The name of the note entry listing the files left out.
inline constexpr char kLeftOutEntry[] = "left-out-files.txt";

// Keeps the ten newest installation logs ("Install_<Y-m-d-H-M-S>.log") of `dir` and removes the
// older ones; names that do not fit the layout are left alone. A file that cannot be removed is
// logged ("Could not remove old installation log file %q") and the next one tried.
base::Status CleanupOldInstallationLogs(const std::string& dir);

}  // namespace orvix::logcollect

#endif  // ORVIX_LOGCOLLECT_COLLECT_H_
