// Lexical path helpers with the semantics the rest of the agent relies on: cleaning that removes
// ".", ".." and repeated slashes, joining that skips empty elements, and directory listings in
// name order.
#ifndef ORVIX_CORE_FILEPATH_H_
#define ORVIX_CORE_FILEPATH_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::core {

// The shortest path equivalent to `path` by purely lexical processing: repeated slashes become
// one, "." elements go, ".." removes the element before it (and is dropped right after the root),
// a trailing slash goes. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined by slashes and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Everything before the last slash, cleaned: "." when there is no slash, "/" for "/x".
std::string DirPath(std::string_view path);

// The last element after trailing slashes are removed: "." for "", "/" for "/".
std::string BasePath(std::string_view path);

// `path` made absolute against the current directory and cleaned.
base::Result<std::string> AbsolutePath(std::string_view path);

// The names of the entries of a directory (without "." and ".."), sorted. Fails with
// "open <dir>: <cause>".
base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

}  // namespace orvix::core

#endif  // ORVIX_CORE_FILEPATH_H_
