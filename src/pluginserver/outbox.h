// The file a plugin asks to upload (header "qv-vellum-content-path") must be its own: a regular
// file strictly below the plugin's outbox, judged by where the path really leads. The Sluice
// client reads and then deletes the file it names, so a path that escapes the outbox (through
// "..", a symbolic link, another plugin's outbox or a directory whose name merely begins like
// the outbox) or that names a FIFO, a device or the outbox itself is refused before anything is
// opened.
#ifndef ORVIX_PLUGINSERVER_OUTBOX_H_
#define ORVIX_PLUGINSERVER_OUTBOX_H_

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/status.h"

namespace orvix::pluginserver {

// The resolved path that replaces the header's value. Fails with:
//   "header qv-vellum-content-path must have exactly one value" (none, or several),
//   "file %v is not an absolute path, rejecting send",
//   "file %v lives outside of the allowed outbox %v, rejecting send" (an escape, also a path
//   that does not resolve), or "file %v is not a regular file, rejecting send".
base::Result<std::string> CheckOutboxPath(const std::string& work_dir,
                                          const base::ComponentID& plugin,
                                          const std::vector<std::string>& header_values);

}  // namespace orvix::pluginserver

#endif  // ORVIX_PLUGINSERVER_OUTBOX_H_
