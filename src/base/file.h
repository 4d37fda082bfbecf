// Reading whole files, and acting on files with the rights of the user who started the program.
#ifndef ORVIX_BASE_FILE_H_
#define ORVIX_BASE_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::base {

// Hands the file's content to `piece` in order. Errors are "open <path>: ..." or
// "read <path>: ..." and keep errno, so a file that exists but cannot be read (a directory, no
// permission) is never mistaken for an absent one (IsNotExist).
Status ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& piece);

// The whole content; errors as for ReadFileChunks.
Result<std::string> ReadFile(const std::string& path);

// While it lives, files are opened, created and renamed by the calling thread with the real user
// and group ids instead of the effective ones (the file-system ids of this thread only, so other
// threads keep their rights). A set-user-ID program uses it for files its caller names. Nothing
// changes when the real and effective ids are the same.
class AsRealUserFiles {
 public:
  AsRealUserFiles();
  // The same with ids taken earlier: a program that later sets its real user to root (to act
  // as root for its caller) still handles its caller's files with the caller's rights.
  AsRealUserFiles(uid_t uid, gid_t gid);
  ~AsRealUserFiles();
  AsRealUserFiles(const AsRealUserFiles&) = delete;
  AsRealUserFiles& operator=(const AsRealUserFiles&) = delete;

 private:
  bool switched_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
};

}  // namespace orvix::base

#endif  // ORVIX_BASE_FILE_H_
