// The operating system: its name and version, its package manager ("rpm", "dpkg" or "unknown"),
// its service manager and the free space of a file system. Manifest profiles are chosen by the
// package and service manager, so their answers are limited to those few words.
#ifndef ORVIX_HOST_OSINFO_H_
#define ORVIX_HOST_OSINFO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "host/rootfs.h"

namespace orvix::host {

inline constexpr char kPkgMgrRPM[] = "rpm";
inline constexpr char kPkgMgrDpkg[] = "dpkg";
inline constexpr char kUnknown[] = "unknown";

// "NAME VERSION_ID" from the quoted NAME and VERSION_ID of `primary` (either part empty when
// absent or unquoted); when `primary` cannot be opened, the first line of `fallback`, else
// "linux".
std::string SystemInfoFromFiles(const RootFS& fs, std::string_view primary,
                                std::string_view fallback);

// The package manager of a distribution named in lsb_release output ("Distributor ID:\tDebian"
// or "Operating System: openSUSE ..."), "unknown" when no known name appears.
std::string PkgMgrFromDistribution(std::string_view lsb_output);
// The package manager of the ID of an os-release file.
std::string PkgMgrFromOSRelease(std::string_view os_release);

// The package manager: from lsb_release, then /etc/lsb-release, then the /etc/*release files.
std::string PkgMgr(const RootFS& fs);
// What "lsb_release -a" prints, or "" when it is missing or fails.
std::string LsbRelease(const RootFS& fs);
// "systemd", "init" or "none" by the command name of process 1; `comm` is that file's content.
std::string ServiceManagerFromComm(std::string_view comm);

// Free bytes of the file system holding `path`; fails with
// "error reading disk free space: <cause>".
base::Result<uint64_t> DiskFreeSpace(const std::string& path);

}  // namespace orvix::host

#endif  // ORVIX_HOST_OSINFO_H_
