/*
 * Gathers log files from a directory tree into a zip archive. ListLogFiles walks the tree through
 * directory descriptors without following symbolic links, and it skips configuration and
 * secret-store files. SelectNewest orders the result newest first and splits it by a file count
 * and a byte limit. ZipFiles streams each chosen file through a FileSource, which reopens it with
 * OpenBeneath and masks secrets unless its bytes look compressed. The output goes to an FdSink
 * over a PendingFile, which gets its final name only after the archive is complete.
 */
#include "logcollect/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "base/ids.h"
#include "base/strings.h"
#include "core/paths.h"
#include "log/logger.h"
#include "logcollect/mask.h"

namespace orvix::logcollect {
namespace {

constexpr zip_uint32_t kDeflateLevel = 6;

// Each read asks for at most 64 << 10 = 65536 bytes, or less when less of the listed size remains.
constexpr size_t kReadPiece = size_t{64} << 10;
// CleanupOldInstallationLogs keeps this many of the newest recognised installation logs.
constexpr size_t kKeptInstallationLogs = 10;

// This reads errno when called, so it must come right after the failing call.
base::Error Errno(std::string_view what, std::string_view path) {
  return base::Error::FromErrno(errno, std::string(what) + " " + std::string(path));
}

// Entries of a directory, read through a duplicate of its descriptor.
base::Result<std::vector<std::string>> ReadNames(int dir) {
  // fdopendir takes over the descriptor, and closedir closes it, so a duplicate keeps the caller's
  // dir open. The duplicate shares dir's offset, which is why rewinddir restarts from the first
  // entry.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Error::FromErrno(errno, "dup");
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return base::Error::FromErrno(errno, "fdopendir");
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and errno, cleared before each call, is the
  // only way to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Error::FromErrno(err, "readdir");
  // Sorting gives listings and cleanup the same byte order whatever order the file system returns.
  std::sort(names.begin(), names.end());
  return names;
}

// Appends each matching regular file under dir to out, named by prefix plus its relative path. The
// filter is a substring test on the file name alone, so an empty filter matches every file, and
// directories are entered when recursive whatever their names. Symbolic links are neither followed
// nor collected, because lstat reports them as links.
base::Status List(int dir, const std::string& prefix, std::string_view filter, bool recursive,
                  std::vector<LogFile>& out) {
  ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(dir));
  for (const auto& name : names) {
    const std::string rel = prefix + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile, as rotated logs are
      return Errno("lstat", rel);
    }
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      // With O_NOFOLLOW, a link put in place of the directory after fstatat makes the open fail
      // instead of being followed.
      core::UniqueFd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT) continue;
        return Errno("open", rel);
      }
      // Each level extends the prefix: prefix `a/` and directory `b` give entries under `a/b/`.
      ORVIX_RETURN_IF_ERROR(List(sub.get(), rel + "/", filter, recursive, out));
      continue;
    }
    if (name.find(filter) == std::string::npos) continue;
    if (!S_ISREG(st.st_mode)) {
      log::Logger()->WithField("path", rel).Debug("Not a regular file, not collected");
      continue;
    }
    // This runs after the filter and type checks, so configuration and secret files are never
    // listed whatever the filter.
    if (IsConfigurationOrSecret(name)) continue;
    // SelectNewest sorts on this size and mtime, FileSource reads up to the size, and the zip
    // entry gets this mtime and mode.
    out.push_back(LogFile{.rel = rel,
                          .size = static_cast<uint64_t>(st.st_size),
                          .mtime = st.st_mtim.tv_sec,
                          .mode = st.st_mode});
  }
  return {};
}

// Sums the lstat sizes of every non-directory entry, links included at their own size, and
// recurses into subdirectories. Any entry or directory it cannot read counts as 0 instead of
// failing.
uint64_t SizeBelow(int dir) {
  auto names = ReadNames(dir);
  if (!names) return 0;
  uint64_t total = 0;
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
      continue;
    }
    core::UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) total += SizeBelow(sub.get());
  }
  return total;
}

// Compressed files are packed as they are: their bytes are not text to mask.
bool LooksCompressed(const unsigned char* b, size_t n) {
  // Only the first bytes are inspected, and an input shorter than a signature cannot match that
  // signature.
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b) return true;                          // gzip
  if (n >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return true;  // zip
  if (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return true;             // bzip2
  if (n >= 6 && std::memcmp(b,
                            "\xfd"
                            "7zXZ\0",
                            6) == 0)
    return true;                                                                            // xz
  if (n >= 4 && b[0] == 0x28 && b[1] == 0xb5 && b[2] == 0x2f && b[3] == 0xfd) return true;  // zstd
  return false;
}

// One file as a libzip source: read at most its listed size, secrets masked.
class FileSource {
 public:
  // secrets is held by reference and must outlive the source, which in ZipFiles lasts until
  // zip_close.
  FileSource(int base, const LogFile& file, const std::vector<std::string>& secrets)
      : base_(base), file_(file), secrets_(secrets), masker_(secrets) {
    zip_error_init(&error_);
  }
  ~FileSource() { zip_error_fini(&error_); }

  // state is the FileSource registered with zip_source_function, so the object must stay alive
  // while libzip can still call it.
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FileSource*>(state)->Handle(data, len, cmd);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        return Open();
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        fd_.Reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        // An upper bound: masking only shortens, and no more than this is read.
        st->size = file_.size;
        st->mtime = file_.mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              static_cast<zip_source_cmd_t>(-1));
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t Open() {
    // Reading is capped at the size recorded when the file was listed, so a growing log is packed
    // only up to that point. This matches the size STAT reports.
    remaining_ = file_.size;
    out_.clear();
    out_pos_ = 0;
    done_ = false;
    // The masker is rebuilt on every open, so a reopened source carries no state from an earlier
    // pass.
    masker_ = StreamMasker(secrets_);
    auto fd = OpenBeneath(base_, file_.rel, false);
    if (!fd) {
      // Rotated away or replaced since it was listed: the entry stays, empty.
      log::Logger()
          ->WithField("path", file_.rel)
          .WithError(fd.error())
          .Warn("Log file changed while collecting, packed empty");
      remaining_ = 0;
      return 0;
    }
    fd_ = std::move(fd).value();
    unsigned char magic[6] = {};
    // pread leaves the file offset alone, so Read still starts at byte 0.
    ssize_t n = ::pread(fd_.get(), magic, sizeof(magic), 0);
    // An empty file or a failed pread leaves masking on whenever the masker is active.
    mask_ = masker_.active() && !(n > 0 && LooksCompressed(magic, static_cast<size_t>(n)));
    return 0;
  }

  zip_int64_t Read(char* data, zip_uint64_t len) {
    // Refills out_ only after libzip has taken everything produced so far. A piece can yield no
    // output while the masker holds bytes back, so the loop keeps reading until there is output or
    // the data ends.
    while (out_pos_ == out_.size() && !done_) {
      out_.clear();
      out_pos_ = 0;
      if (remaining_ == 0 || !fd_) {
        // Finish lets the masker emit what it still holds. Afterwards, done_ makes every call
        // return 0, which libzip takes as the end of the data.
        if (mask_) masker_.Finish(out_);
        done_ = true;
        break;
      }
      // For example, a listed size of 150000 is read as 65536, 65536 and 18928 bytes.
      piece_.resize(std::min<uint64_t>(kReadPiece, remaining_));
      ssize_t n = ::read(fd_.get(), piece_.data(), piece_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return -1;
      }
      if (n == 0) {
        remaining_ = 0;  // the file shrank
        continue;
      }
      remaining_ -= static_cast<uint64_t>(n);
      std::string_view got(piece_.data(), static_cast<size_t>(n));
      if (mask_) {
        masker_.Feed(got, out_);
      } else {
        out_.append(got);
      }
    }
    // Copies at most len bytes, and the rest of out_ waits for the next READ.
    size_t n = std::min<size_t>(len, out_.size() - out_pos_);
    std::memcpy(data, out_.data() + out_pos_, n);
    out_pos_ += n;
    return static_cast<zip_int64_t>(n);
  }

  const int base_;
  const LogFile file_;
  const std::vector<std::string>& secrets_;
  StreamMasker masker_;
  bool mask_ = false;
  zip_error_t error_;
  core::UniqueFd fd_;
  // Bytes of the listed size not yet read; this is also 0 for a file that could not be opened.
  uint64_t remaining_ = 0;
  std::string piece_;
  std::string out_;
  // How much of out_ has already been copied to libzip.
  size_t out_pos_ = 0;
  bool done_ = false;
};

// The archive file as a libzip source that writes to an open descriptor.
class FdSink {
 public:
  // The sink neither owns nor closes fd, so fd must stay open as long as the archive does.
  explicit FdSink(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~FdSink() { zip_error_fini(&error_); }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FdSink*>(state)->Handle(data, len, cmd);
  }

 private:
  // This records errno as the system error, so it must come straight after the failing call.
  zip_int64_t Fail(int ze) {
    zip_error_set(&error_, ze, errno);
    return -1;
  }

  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_STAT: {
        // A new archive: an empty file.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_COMMIT_WRITE:
        return 0;
      // Nothing is ever read back; this matches the empty size STAT reports.
      case ZIP_SOURCE_READ:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        // Each write pass starts from an empty file at offset 0, and a rollback or removal leaves
        // the file empty.
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return Fail(ZIP_ER_WRITE);
        return 0;
      case ZIP_SOURCE_WRITE: {
        const char* p = static_cast<const char*>(data);
        zip_uint64_t left = len;
        // write may take fewer bytes than asked, so the loop resumes where it stopped and retries
        // on EINTR.
        while (left > 0) {
          ssize_t n = ::write(fd_, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ZIP_ER_WRITE);
          }
          p += n;
          left -= static_cast<zip_uint64_t>(n);
        }
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
        if (args == nullptr) return -1;
        if (::lseek(fd_, args->offset, args->whence) < 0) return Fail(ZIP_ER_SEEK);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
      case ZIP_SOURCE_TELL: {
        off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) return Fail(ZIP_ER_TELL);
        return at;
      }
      case ZIP_SOURCE_SEEK:
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
            static_cast<zip_source_cmd_t>(-1));
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  int fd_;
  zip_error_t error_;
};

// Joins two 32-bit draws into one 64-bit value so that hidden names are unlikely to collide.
std::string RandomSuffix() {
  std::random_device rd;
  return base::Sprintf("%d", static_cast<uint64_t>(rd()) << 32 | rd());
}

// The unnamed file the archive is written to, and how it gets its name.
class PendingFile {
 public:
  static base::Result<PendingFile> Create(int dir, const std::string& name, mode_t mode) {
    PendingFile f;
    f.dir_ = dir;
    // O_TMPFILE makes a file in dir with no name, invisible until Publish links it. The mode still
    // passes through the umask, which is why fchmod below sets it exactly.
    f.fd_.Reset(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!f.fd_) {
      // These errors mean unnamed files cannot be made here; any other error is returned.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return base::Error::FromErrno(errno, "create a file in the archive's directory");
      }
      // File systems without unnamed files: a hidden name, removed on failure.
      f.temp_ = "." + name + "." + RandomSuffix();
      f.fd_.Reset(
          ::openat(dir, f.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!f.fd_) return Errno("create", f.temp_);
    }
    if (::fchmod(f.fd_.get(), mode) != 0) return base::Error::FromErrno(errno, "chmod archive");
    return f;
  }
  // The moved-from object gets an empty temp_, so only one destructor can remove the hidden name.
  PendingFile(PendingFile&& other) noexcept
      : dir_(other.dir_), fd_(std::move(other.fd_)), temp_(std::exchange(other.temp_, {})) {}
  ~PendingFile() {
    // Only a hidden name needs removing; an unnamed file goes away once its last descriptor
    // closes.
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  base::Status Publish(const std::string& name) {
    // The sync comes first, so the archive's bytes are on disk before any name refers to them.
    if (::fsync(fd_.get()) != 0) return base::Error::FromErrno(errno, "sync archive");
    if (temp_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      // Linking the /proc/self/fd entry with AT_SYMLINK_FOLLOW names the unnamed file, and this
      // succeeds only if name is free.
      if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
      if (errno != EEXIST) return Errno("link", name);
      // If name exists, the file is linked under a hidden name and then renamed over it, so the
      // old archive is replaced in one step.
      temp_ = "." + name + "." + RandomSuffix();
      if (::linkat(AT_FDCWD, self.c_str(), dir_, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // Cleared so that the destructor does not remove a name this call failed to create.
        temp_.clear();
        return Errno("link", name);
      }
    }
    if (::renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0) return Errno("rename", name);
    // After the rename the hidden name no longer exists, so clearing it keeps the destructor from
    // unlinking anything.
    temp_.clear();
    return {};
  }

 private:
  PendingFile() = default;
  int dir_ = -1;
  core::UniqueFd fd_;
  std::string temp_;
};

// For example, prefix `/logs` with rel `a/b.log` gives `/logs/a/b.log`, which is returned as
// `logs/a/b.log`; a name made only of slashes gives an empty string.
std::string EntryName(const std::string& prefix, const std::string& rel) {
  std::string name = prefix.empty() ? rel : prefix + "/" + rel;
  size_t skip = name.find_first_not_of('/');
  return skip == std::string::npos ? std::string() : name.substr(skip);
}

}  // namespace

base::Result<core::UniqueFd> OpenDirNoFollow(const std::string& path) {
  // O_NOFOLLOW refuses a path whose last component is a symbolic link, but earlier components are
  // still followed.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Errno("open", path);
  return fd;
}

// Opens rel under dir one component at a time with O_NOFOLLOW, so no link anywhere in rel is
// followed. Empty and `.` parts are skipped and `..` is refused, so `a//./b.log` opens `a` and
// then `b.log`. With want_dir every part must be a directory; otherwise the last must be a regular
// file.
base::Result<core::UniqueFd> OpenBeneath(int dir, std::string_view rel, bool want_dir) {
  std::vector<std::string> parts;
  for (const auto& part : base::SplitString(rel, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return base::Errorf("open %s: path leaves its directory", std::string(rel));
    parts.emplace_back(part);
  }
  // Works on a duplicate, so cur can be replaced while descending without closing the caller's
  // dir.
  core::UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Error::FromErrno(errno, "dup");
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (!last || want_dir) {
      core::UniqueFd next(
          ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Errno("open", rel);
      cur = std::move(next);
      continue;
    }
    struct stat before;
    if (::fstatat(cur.get(), parts[i].c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      return Errno("lstat", rel);
    }
    if (!S_ISREG(before.st_mode)) {
      return base::Errorf("open %s: not a regular file", std::string(rel));
    }
    // Non-blocking, so that a FIFO put in its place meanwhile cannot hang the open.
    core::UniqueFd file(::openat(cur.get(), parts[i].c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return Errno("open", rel);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return Errno("stat", rel);
    // The inode and device must match the lstat taken before the open, so a file swapped in
    // between is refused.
    if (!S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
      return base::Errorf("open %s: not a regular file", std::string(rel));
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
  }
  // Reached only when rel has no components, in which case it names dir itself and is accepted
  // only as a directory.
  if (!want_dir) return base::Errorf("open %s: not a regular file", std::string(rel));
  return cur;
}

bool IsConfigurationOrSecret(std::string_view name) {
  return name == core::kConfigFileName || name == core::kDynamicConfigFileName ||
         name == core::kLocalConfigFileName || name == core::kSyncConfigurationResultFileName ||
         // The secret storage keeps one file per item, named by the item's full key.
         name.starts_with(base::AgentComponentID().str());
}

// An error in any subdirectory fails the whole listing and returns nothing.
base::Result<std::vector<LogFile>> ListLogFiles(int dir, const std::string& prefix,
                                                std::string_view filter, bool recursive) {
  std::vector<LogFile> out;
  ORVIX_RETURN_IF_ERROR(List(dir, prefix, filter, recursive, out));
  return out;
}

base::Result<uint64_t> DirectorySize(const std::string& path) {
  log::Logger()->Debug(base::Sprintf("Calculating log directory size of path %s", path));
  auto dir = OpenDirNoFollow(path);
  if (!dir) return base::Errorf("error walking directory: %w", dir.error());
  // The names are read here only to report an unreadable top directory as an error, since
  // SizeBelow would count it as 0.
  if (auto names = ReadNames(dir->get()); !names) {
    return base::Errorf("error walking directory: %w", names.error());
  }
  uint64_t size = SizeBelow(dir->get());
  log::Logger()->WithField("size", size).Debug("Log directory size calculated");
  return size;
}

// Sorts newest first, breaking ties by path, and takes files while both limits hold. Once a file
// does not fit, it and every later file are left out even if smaller, so packed holds a run of the
// newest files. For example, max_bytes 100 with sizes 60, 50, 10 gives packed {60} and left_out
// {50, 10}. total never exceeds max_bytes, so the subtraction cannot wrap.
Selection SelectNewest(std::vector<LogFile> files, size_t max_files, uint64_t max_bytes) {
  std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.rel < b.rel;
  });
  Selection s;
  uint64_t total = 0;
  bool cut = false;
  for (auto& f : files) {
    if (!cut && s.packed.size() < max_files && f.size <= max_bytes - total) {
      total += f.size;
      s.packed.push_back(std::move(f));
    } else {
      cut = true;
      s.left_out.push_back(std::move(f));
    }
  }
  return s;
}

base::Status ZipFiles(int base, const std::vector<LogFile>& files, int out_dir,
                      const std::string& name, mode_t mode, const ZipOptions& options) {
  // Every step that touches the output directory goes through the caller's as_owner wrapper, when
  // one is given.
  auto as_owner = [&](const std::function<base::Status()>& fn) {
    return options.as_owner ? options.as_owner(fn) : fn();
  };
  std::optional<PendingFile> pending;
  ORVIX_RETURN_IF_ERROR(as_owner([&]() -> base::Status {
    ORVIX_ASSIGN_OR_RETURN(PendingFile made, PendingFile::Create(out_dir, name, mode));
    pending.emplace(std::move(made));
    return {};
  }));
  FdSink sink(pending->fd());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink_source = zip_source_function_create(&FdSink::Callback, &sink, &error);
  zip_t* zip = sink_source == nullptr
                   ? nullptr
                   : zip_open_from_source(sink_source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) {
    base::Error err = base::Errorf("create archive: %s", zip_error_strerror(&error));
    // The open failed, so the source still belongs to this code to free.
    if (sink_source != nullptr) zip_source_free(sink_source);
    zip_error_fini(&error);
    return err;
  }
  zip_error_fini(&error);

  std::vector<std::unique_ptr<FileSource>> sources;
  // The message is read from zip before zip_discard drops the archive unwritten. When pending goes
  // out of scope, it removes any hidden name.
  auto fail = [&](const std::string& what) {
    base::Error err = base::Errorf("%s: %s", what, zip_strerror(zip));
    zip_discard(zip);
    return err;
  };
  auto add = [&](const std::string& entry, zip_source_t* src, time_t mtime,
                 mode_t entry_mode) -> bool {
    zip_int64_t index = zip_file_add(zip, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // When zip_file_add fails it leaves src with the caller, so src is freed here.
      zip_source_free(src);
      return false;
    }
    auto i = static_cast<zip_uint64_t>(index);
    // zlib's usual level: libzip's own default (0) means the slowest, level 9, which packs logs
    // at about a third of the speed for a few percent less size.
    return zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, kDeflateLevel) == 0 &&
           zip_file_set_mtime(zip, i, mtime, 0) == 0 &&
           zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX,
                                            static_cast<zip_uint32_t>(entry_mode) << 16) == 0;
  };
  for (const auto& f : files) {
    // Each FileSource stays in sources until return, because libzip reads the sources only during
    // zip_close.
    sources.push_back(std::make_unique<FileSource>(base, f, options.secrets));
    zip_source_t* src = zip_source_function(zip, &FileSource::Callback, sources.back().get());
    if (src == nullptr) return fail("add " + f.rel);
    if (!add(EntryName(options.prefix, f.rel), src, f.mtime, f.mode)) return fail("add " + f.rel);
  }
  std::string note;
  if (!options.left_out.empty()) {
    note = "Files left out of this archive (limits on the number of files and their size):\n";
    for (const auto& n : options.left_out) note += n + "\n";
    // With freep 0 the buffer is used in place, so note, declared at function scope, must live
    // until zip_close.
    zip_source_t* src = zip_source_buffer(zip, note.data(), note.size(), 0);
    if (src == nullptr || !add(kLeftOutEntry, src, std::time(nullptr), S_IFREG | 0644)) {
      return fail("add the note of files left out");
    }
  }
  // All file data is read, masked and compressed during this call, and on failure the archive is
  // discarded.
  if (zip_close(zip) != 0) return fail("write archive");
  // Publishing creates a name in the output directory, so it runs with the owner's rights.
  base::Status published = as_owner([&] { return pending->Publish(name); });
  // A hidden temporary name is removed with the owner's rights as well.
  as_owner([&] {
    pending.reset();
    return base::Status();
  }).ok();
  return published;
}

// Recognises names `Install_<stamp>...log` whose second `_`-separated field is a 19-character
// `YYYY-MM-DD-hh-mm-ss` stamp, read as UTC. The kKeptInstallationLogs newest are kept and older
// ones are removed. A failed removal is logged without stopping the rest or failing the call.
// Names outside this layout are never touched.
base::Status CleanupOldInstallationLogs(const std::string& dir) {
  auto fd = OpenDirNoFollow(dir);
  if (!fd) return fd.error();
  ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(fd->get()));
  struct Found {
    std::string name;
    std::time_t time;
  };
  std::vector<Found> found;
  for (const auto& name : names) {
    if (!name.starts_with("Install_") || !name.ends_with(".log")) continue;
    std::string stem = name.substr(0, name.size() - 4);
    auto parts = base::SplitString(stem, '_');
    if (parts.size() < 2) continue;  // filename does not match installation log file layout
    std::tm tm{};
    int consumed = 0;
    const std::string stamp(parts[1]);
    // %n records how many characters were used, so a stamp with extra or missing characters is
    // rejected.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d-%2d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != static_cast<int>(stamp.size()) || stamp.size() != 19) {
      continue;
    }
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t t = ::timegm(&tm);
    if (t == -1) continue;
    found.push_back({name, t});
  }
  // Sorting newest first, with ties broken by name, makes the kept set independent of directory
  // order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });
  for (size_t i = kKeptInstallationLogs; i < found.size(); ++i) {
    // The file found is removed, by its own name: one rebuilt from its time stamp could be
    // another file.
    if (::unlinkat(fd->get(), found[i].name.c_str(), 0) != 0) {
      log::Logger()
          ->WithError(Errno("remove", found[i].name))
          .Error(base::Sprintf("Could not remove old installation log file %q",
                               dir + "/" + found[i].name));
    }
  }
  return {};
}

}  // namespace orvix::logcollect
