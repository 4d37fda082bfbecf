// Unpacking plugin packages (zip archives), shared by the agent's installation steps and the
// utility program, which unpacks the same signed archives again for privileged steps.
//
//   auto written = compression::Unzip("/w/temp/acme/1.0.0/pkg.zip", "/w/plugins", "acme/1.0.0");
//
// Archives come from outside, so every entry is checked before anything is written:
// - names: absolute names and names with ".." are refused ("%s: illegal file path"), as is an
//   entry below another entry that is a symbolic link;
// - types: regular files, directories and symbolic links only ("%s: unsupported file type %s");
//   a link must point inside the target directory, following the archive's own links
//   ("%s: illegal link target");
// - sizes: the declared sizes together may not exceed the limit ("total size: %v of uncompressed
//   files within zip is larger than allowed max: %v").
// Files are written with their permission bits less set-user-ID, set-group-ID and sticky, each
// through a descriptor opened below the target directory without following links, and never
// over something that exists. The bytes that arrive are counted and checked against the declared
// size and CRC-32. Any failure removes everything this unpacking created.
#ifndef ORVIX_COMPRESSION_ZIP_H_
#define ORVIX_COMPRESSION_ZIP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace orvix::compression {

// The limit on the declared uncompressed size of one archive: 5 GiB.
inline constexpr uint64_t kMaxUnzipSize = 5368709120ULL;

// Unpacks the archive `zip` into `dir` below the existing directory `root` (`root` itself is
// opened as given; `dir` is relative to it, may be empty, is created when missing and is never
// reached through a link). The archive's path is cleaned and must resolve through its links
// ("unsafe or invalid path specified"). Returns the paths written (root/dir/name), in archive
// order with links last.
base::Result<std::vector<std::string>> Unzip(const std::string& zip, const std::string& root,
                                             const std::string& dir,
                                             uint64_t max_size = kMaxUnzipSize);

}  // namespace orvix::compression

#endif  // ORVIX_COMPRESSION_ZIP_H_
