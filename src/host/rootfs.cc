/*
 * Resolves machine paths below a root directory and reads through it. Each method joins its
 * argument onto the cleaned root with Path, then reads, stats or lists the result. SplitLines and
 * TrimSpace are text helpers for the probes.
 */
#include "host/rootfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/filepath.h"
#include "core/files.h"

namespace orvix::host {

// An empty root means the real machine, "/".
RootFS::RootFS(std::string root) : root_(core::CleanPath(root.empty() ? "/" : root)) {}

std::string RootFS::Path(std::string_view path) const { return core::JoinPath({root_, path}); }

base::Result<std::string> RootFS::ReadFile(std::string_view path) const {
  return core::ReadFile(Path(path));
}

base::Result<std::string> RootFS::ReadFirstLine(std::string_view path) const {
  ORVIX_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  auto lines = SplitLines(text);
  return lines.empty() ? std::string() : std::string(lines.front());
}

bool RootFS::Exists(std::string_view path) const {
  struct stat st;
  return ::stat(Path(path).c_str(), &st) == 0;
}

bool RootFS::NotExist(std::string_view path) const {
  struct stat st;
  // Only ENOENT and ENOTDIR count as absent, so a permission failure makes both Exists and
  // NotExist false.
  return ::stat(Path(path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

base::Result<std::vector<std::string>> RootFS::List(std::string_view dir) const {
  return core::ReadDirNames(Path(dir));
}

// "a\r\n\nb\n" gives "a", "" and "b"; an empty text gives no lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace orvix::host
