#include "pluginserver/outbox.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "core/paths.h"
#include "core/pathsafety.h"

namespace orvix::pluginserver {

base::Result<std::string> CheckOutboxPath(const std::string& work_dir,
                                          const base::ComponentID& plugin,
                                          const std::vector<std::string>& header_values) {
  if (header_values.size() != 1) {
    return base::Error("header qv-vellum-content-path must have exactly one value");
  }
  const std::string& path = header_values.front();
  if (path.empty() || path.front() != '/') {
    return base::Errorf("file %v is not an absolute path, rejecting send", path);
  }
  const std::string outbox = core::PluginOutboxDir(work_dir, plugin);
  auto outside = [&] {
    return base::Errorf("file %v lives outside of the allowed outbox %v, rejecting send", path,
                        outbox);
  };
  // Both sides with every link resolved: what counts is where the path leads.
  core::CheckedPath real_outbox = core::CheckIfPathIsSafe(outbox);
  if (!real_outbox.status) return outside();
  core::CheckedPath real = core::CheckIfPathIsSafe(path);
  if (!real.status) return outside();
  if (real.path == real_outbox.path || !core::WithinAllowedPaths(real.path, {real_outbox.path})) {
    return outside();
  }
  // The resolved path is no link; stat never opens (a FIFO would block an open).
  struct stat st;
  if (::stat(real.path.c_str(), &st) != 0) return outside();
  if (!S_ISREG(st.st_mode))
    return base::Errorf("file %v is not a regular file, rejecting send", path);
  return real.path;
}

}  // namespace orvix::pluginserver
