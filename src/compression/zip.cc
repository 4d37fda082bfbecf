#include "compression/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "core/beneath.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "core/pathsafety.h"

namespace orvix::compression {
namespace {

// A link's target is a short path; a longer "target" is data, not a link.
constexpr uint64_t kMaxLinkTarget = 4096;
// As many links as the kernel follows on one path.
constexpr int kMaxLinkHops = 40;
constexpr mode_t kImpliedDirMode = 0755;
// Entries are written, and the archive read ahead, in pieces of this size: few system calls
// for a large package, little memory for a small one.
constexpr size_t kChunk = 1024 * 1024;

enum class Kind { kFile, kDir, kLink };

struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // as the archive spells it
  std::string path;  // cleaned, relative to the target directory; "" for the directory itself
  Kind kind = Kind::kFile;
  mode_t perm = 0644;
  uint64_t size = 0;
  std::string link_target;
};

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive as libzip reads it: through a read-ahead window over the descriptor. libzip's own
// descriptor source goes through stdio, a few KiB per read and a seek before each, thousands of
// system calls for a large package; this one reads kChunk at a time, or straight into the
// caller's buffer when it asks for more. The size is the one at opening: an archive cut short
// afterwards reads short, which libzip reports as a read error.
class ReadAheadSource {
 public:
  ReadAheadSource(core::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {
    zip_error_init(&error_);
  }
  ~ReadAheadSource() { zip_error_fini(&error_); }

  static zip_int64_t Call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ReadAheadSource*>(self)->Handle(data, len, cmd);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return Fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, len, &error_);
        if (to < 0) return -1;
        offset_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset_);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t Fail(int code, int system_error) {
    zip_error_set(&error_, code, system_error);
    return -1;
  }

  // Reads up to `len` bytes at the offset; fewer only at the end (or where the file was cut).
  zip_int64_t Read(char* out, uint64_t len) {
    if (offset_ >= size_) return 0;
    len = std::min<uint64_t>(len, size_ - offset_);
    uint64_t done = 0;
    while (done < len) {
      if (offset_ >= window_start_ && offset_ < window_start_ + window_.size()) {
        const size_t at = static_cast<size_t>(offset_ - window_start_);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, window_.size() - at));
        std::memcpy(out + done, window_.data() + at, n);
        done += n;
        offset_ += n;
        continue;
      }
      const bool direct = len - done >= kChunk;
      if (!direct && buffer_ == nullptr) buffer_ = std::make_unique<char[]>(kChunk);
      char* into = direct ? out + done : buffer_.get();
      const size_t want = direct ? static_cast<size_t>(len - done) : kChunk;
      ssize_t n;
      do {
        n = ::pread(fd_.get(), into, want, static_cast<off_t>(offset_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(ZIP_ER_READ, errno);
      if (n == 0) break;
      if (direct) {
        done += static_cast<uint64_t>(n);
        offset_ += static_cast<uint64_t>(n);
      } else {
        window_start_ = offset_;
        window_ = std::string_view(buffer_.get(), static_cast<size_t>(n));
      }
    }
    return static_cast<zip_int64_t>(done);
  }

  core::UniqueFd fd_;
  const uint64_t size_;
  uint64_t offset_ = 0;
  std::unique_ptr<char[]> buffer_;
  uint64_t window_start_ = 0;
  std::string_view window_;  // the bytes of buffer_ read at window_start_
  zip_error_t error_;
};

base::Error IllegalPath(const std::string& name) {
  return base::Error(base::Sprintf("%s: illegal file path", name));
}

base::Error IllegalLink(const std::string& name) {
  return base::Error(base::Sprintf("%s: illegal link target", name));
}

// The components of a name without "." and empty ones; nullopt when one climbs ("..").
std::optional<std::vector<std::string>> Components(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : base::SplitString(text, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string TypeName(mode_t type) {
  switch (type) {
    case S_IFIFO:
      return "fifo";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFSOCK:
      return "socket";
  }
  return base::Sprintf("0%o", static_cast<unsigned>(type >> 12));
}

// Streams an entry's bytes to `sink`, refusing more or fewer bytes than declared and a CRC-32
// that differs from the declared one. libzip checks the CRC-32 itself when an entry is read
// whole, stored or compressed, and fails the last read; a second sum here cost an eighth of the
// unpacking of a large package.
base::Status ReadEntry(zip_t* za, const Entry& e,
                       const std::function<base::Status(std::string_view)>& sink) {
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(za, e.index, 0));
  if (!file) {
    return base::Error(base::Sprintf("%s: open: %s", e.name, zip_strerror(za)));
  }
  // One byte more than declared fits, so that a longer entry shows.
  const size_t size = static_cast<size_t>(std::min<uint64_t>(e.size, kChunk - 1) + 1);
  std::unique_ptr<char[]> buf(new char[size]);
  uint64_t total = 0;
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buf.get(), size);
    if (n < 0) {
      return base::Error(base::Sprintf("%s: read: %s", e.name, zip_file_strerror(file.get())));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > e.size) {
      return base::Error(
          base::Sprintf("%s: longer than its declared size of %d bytes", e.name, e.size));
    }
    ORVIX_RETURN_IF_ERROR(sink(std::string_view(buf.get(), static_cast<size_t>(n))));
  }
  if (total != e.size) {
    return base::Error(base::Sprintf("%s: %d bytes where %d were declared", e.name, total, e.size));
  }
  return {};
}

// Whether the link at `link_path` (relative to the target directory) points inside it, with the
// archive's own links followed as the kernel would.
bool LinkStaysInside(const std::map<std::string, const Entry*>& links, const std::string& link_path,
                     const std::string& target) {
  auto start = Components(core::DirPath(link_path) == "." ? "" : core::DirPath(link_path));
  std::vector<std::string> stack = start.value_or(std::vector<std::string>{});
  std::deque<std::string> pending;
  auto queue_target = [&pending](std::string_view t) -> bool {
    if (t.empty() || t.front() == '/') return false;
    std::vector<std::string> parts;
    for (std::string_view part : base::SplitString(t, '/')) {
      if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!queue_target(target)) return false;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(part));
    auto link = links.find(Join(stack, stack.size()));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops) return false;
    stack.pop_back();
    if (!queue_target(link->second->link_target)) return false;
  }
  return true;
}

// Reads and checks the archive's directory: every entry's name, type, mode and size, the link
// targets, and how entries relate to each other.
base::Result<std::vector<Entry>> ReadEntries(zip_t* za, uint64_t max_size) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return base::Error(base::Sprintf("read archive: %s", zip_strerror(za)));
  std::vector<Entry> entries;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return base::Error(base::Sprintf("read archive entry %d: %s", i, zip_strerror(za)));
    }
    Entry e;
    e.index = i;
    e.name = st.name;
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (e.name.empty() || e.name.front() == '/') return IllegalPath(e.name);
    auto parts = Components(e.name);
    if (!parts) return IllegalPath(e.name);
    e.path = Join(*parts, parts->size());
    const bool slash = e.name.back() == '/';

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
      return base::Error(base::Sprintf("%s: read attributes: %s", e.name, zip_strerror(za)));
    }
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const mode_t type = unix_mode & S_IFMT;
    const bool dos_dir = opsys != ZIP_OPSYS_UNIX && (attributes & 0x10) != 0;
    if (type == 0) {
      e.kind = slash || dos_dir ? Kind::kDir : Kind::kFile;
    } else if (type == S_IFREG) {
      e.kind = Kind::kFile;
    } else if (type == S_IFDIR) {
      e.kind = Kind::kDir;
    } else if (type == S_IFLNK) {
      e.kind = Kind::kLink;
    } else {
      return base::Error(base::Sprintf("%s: unsupported file type %s", e.name, TypeName(type)));
    }
    if (slash && e.kind != Kind::kDir) return IllegalPath(e.name);
    // The permission bits only: set-user-ID, set-group-ID and sticky are never carried over.
    const mode_t perm = unix_mode & 0777;
    if (e.kind == Kind::kDir) {
      e.perm = (perm != 0 ? perm : kImpliedDirMode) | 0700;
    } else {
      e.perm = perm != 0 || type != 0 ? perm : 0644;
    }
    if (e.path.empty()) {
      if (e.kind == Kind::kDir) continue;  // "./": the target directory itself
      return IllegalPath(e.name);
    }

    total += e.size;
    if (total > max_size) {
      return base::Error(base::Sprintf(
          "total size: %v of uncompressed files within zip is larger than allowed max: %v", total,
          max_size));
    }
    if (e.kind == Kind::kLink) {
      if (e.size == 0 || e.size > kMaxLinkTarget) return IllegalLink(e.name);
      ORVIX_RETURN_IF_ERROR(ReadEntry(za, e, [&e](std::string_view piece) -> base::Status {
        e.link_target.append(piece);
        return {};
      }));
      if (e.link_target.find('\0') != std::string::npos) return IllegalLink(e.name);
    }
    entries.push_back(std::move(e));
  }

  // Every path once (a directory may be named twice), nothing below a file or a link.
  std::map<std::string, const Entry*> by_path;
  std::map<std::string, const Entry*> links;
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  std::map<std::string, Kind> seen;
  for (Entry& e : entries) {
    auto [it, first] = seen.emplace(e.path, e.kind);
    if (!first) {
      if (it->second == Kind::kDir && e.kind == Kind::kDir) continue;
      return base::Error(base::Sprintf("%s: duplicate entry", e.name));
    }
    unique.push_back(std::move(e));
  }
  for (const Entry& e : unique) {
    by_path[e.path] = &e;
    if (e.kind == Kind::kLink) links[e.path] = &e;
  }
  for (const Entry& e : unique) {
    std::vector<std::string> parts = *Components(e.path);
    for (size_t n = 1; n < parts.size(); ++n) {
      auto above = by_path.find(Join(parts, n));
      if (above != by_path.end() && above->second->kind != Kind::kDir) return IllegalPath(e.name);
    }
  }
  for (const auto& [path, link] : links) {
    if (!LinkStaysInside(links, path, link->link_target)) return IllegalLink(link->name);
  }
  return unique;
}

base::Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// What one unpacking made, so that a failure takes all of it away again.
class Undo {
 public:
  explicit Undo(int root_fd) : root_fd_(root_fd) {}
  ~Undo() {
    if (committed_) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      (void)core::RemoveBeneath(root_fd_, *it);
    }
  }
  void Add(std::string rel) { made_.push_back(std::move(rel)); }
  void Commit() { committed_ = true; }

 private:
  int root_fd_;
  bool committed_ = false;
  std::vector<std::string> made_;
};

std::string Below(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return rel;
  if (rel.empty()) return dir;
  return dir + "/" + rel;
}

}  // namespace

base::Result<std::vector<std::string>> Unzip(const std::string& zip, const std::string& root,
                                             const std::string& dir, uint64_t max_size) {
  core::CheckedPath archive = core::CheckIfPathIsSafe(zip);
  if (!archive.status.ok()) return archive.status.error();
  core::UniqueFd archive_fd(::open(archive.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!archive_fd) return base::Error::FromErrno(errno, "open " + archive.path);
  struct stat ast;
  if (::fstat(archive_fd.get(), &ast) != 0 || !S_ISREG(ast.st_mode)) {
    return base::Error(base::Sprintf("open %s: not a regular file", archive.path));
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  auto* reader = new ReadAheadSource(std::move(archive_fd), static_cast<uint64_t>(ast.st_size));
  zip_source_t* source = zip_source_function_create(&ReadAheadSource::Call, reader, &zerr);
  if (source == nullptr) delete reader;
  // The archive owns the source (and the source the reader) once it opens.
  ZipPtr za(source == nullptr ? nullptr
                              : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    if (source != nullptr) zip_source_free(source);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return base::Error(base::Sprintf("open archive %s: %s", archive.path, text));
  }
  zip_error_fini(&zerr);

  ORVIX_ASSIGN_OR_RETURN(std::vector<Entry> entries, ReadEntries(za.get(), max_size));

  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd root_fd, core::OpenDir(root));
  std::string base_dir = core::CleanPath(dir);
  if (base_dir == ".") base_dir.clear();
  if (!base_dir.empty() &&
      (base_dir.front() == '/' || base_dir == ".." || base_dir.rfind("../", 0) == 0)) {
    return base::Errorf("unzip directory %s is not below %s", dir, root);
  }
  Undo undo(root_fd.get());
  std::vector<std::string> created;
  auto target = core::MakeDirsBeneath(root_fd.get(), base_dir, kImpliedDirMode, &created);
  for (std::string& c : created) undo.Add(std::move(c));
  if (!target) return target.error();

  std::vector<std::string> written;
  auto parent_of = [&](const Entry& e) -> base::Result<core::UniqueFd> {
    std::string parent = core::DirPath(e.path);
    std::vector<std::string> made;
    auto fd =
        core::MakeDirsBeneath(target->get(), parent == "." ? "" : parent, kImpliedDirMode, &made);
    for (std::string& m : made) undo.Add(Below(base_dir, m));
    return fd;
  };
  for (const Entry& e : entries) {
    if (e.kind == Kind::kLink) continue;
    if (e.kind == Kind::kDir) {
      std::vector<std::string> made;
      auto fd = core::MakeDirsBeneath(target->get(), e.path, e.perm, &made);
      for (std::string& m : made) undo.Add(Below(base_dir, m));
      if (!fd) return fd.error();
      written.push_back(core::JoinPath({root, base_dir, e.path}));
      continue;
    }
    ORVIX_ASSIGN_OR_RETURN(core::UniqueFd parent, parent_of(e));
    const std::string name = core::BasePath(e.path);
    // Never over what exists: not through a planted link, not into a file someone else holds.
    ORVIX_ASSIGN_OR_RETURN(
        core::UniqueFd out,
        core::OpenBeneath(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, e.perm));
    undo.Add(Below(base_dir, e.path));
    ORVIX_RETURN_IF_ERROR(ReadEntry(
        za.get(), e, [&](std::string_view piece) { return WriteAll(out.get(), piece, e.path); }));
    if (::close(out.Release()) != 0) return base::Error::FromErrno(errno, "close " + e.path);
    written.push_back(core::JoinPath({root, base_dir, e.path}));
  }
  // Links last, so that no entry is ever written through one.
  for (const Entry& e : entries) {
    if (e.kind != Kind::kLink) continue;
    ORVIX_ASSIGN_OR_RETURN(core::UniqueFd parent, parent_of(e));
    const std::string name = core::BasePath(e.path);
    if (::symlinkat(e.link_target.c_str(), parent.get(), name.c_str()) != 0) {
      return base::Error::FromErrno(errno, "symlink " + e.path);
    }
    undo.Add(Below(base_dir, e.path));
    written.push_back(core::JoinPath({root, base_dir, e.path}));
  }
  undo.Commit();
  return written;
}

}  // namespace orvix::compression
