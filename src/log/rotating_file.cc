#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace orvix::log {
namespace {

constexpr int64_t kBytesPerMb = 1048576;
constexpr int64_t kDefaultMaxSizeMb = 100;
constexpr std::string_view kGzSuffix = ".gz";
constexpr std::string_view kTempSuffix = ".tmp";
// "2006-01-02T15-04-05.000"
constexpr size_t kTimeLength = 23;

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

int64_t MaxSizeBytes(int64_t max_size_mb) {
  if (max_size_mb <= 0) max_size_mb = kDefaultMaxSizeMb;
  if (max_size_mb > std::numeric_limits<int64_t>::max() / kBytesPerMb) {
    return std::numeric_limits<int64_t>::max();
  }
  return max_size_mb * kBytesPerMb;
}

// The UTC instant as it appears in rotated file names.
std::string FormatRotationTime(Millis t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(t - days);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d-%02d-%02d.%03d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

// Reads `width` decimal digits at `pos`; nullopt when any is not a digit.
std::optional<int> ParseDigits(std::string_view text, size_t pos, size_t width) {
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The inverse of FormatRotationTime; nullopt for anything it could not have written.
std::optional<Millis> ParseRotationTime(std::string_view text) {
  if (text.size() != kTimeLength) return std::nullopt;
  constexpr std::pair<size_t, char> kSeparators[] = {{4, '-'},  {7, '-'},  {10, 'T'},
                                                     {13, '-'}, {16, '-'}, {19, '.'}};
  for (auto [pos, ch] : kSeparators) {
    if (text[pos] != ch) return std::nullopt;
  }
  auto year = ParseDigits(text, 0, 4);
  auto month = ParseDigits(text, 5, 2);
  auto day = ParseDigits(text, 8, 2);
  auto hour = ParseDigits(text, 11, 2);
  auto minute = ParseDigits(text, 14, 2);
  auto second = ParseDigits(text, 17, 2);
  auto milli = ParseDigits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year),
                                  std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::milliseconds(*milli);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status WriteAll(int fd, std::string_view data, int64_t& written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write log file");
    }
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Compresses `src` into `src`.gz with the same owner and mode, then removes `src`. The data goes
// to a temporary name first so that a crash never leaves a truncated .gz behind.
base::Status Compress(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Error::FromErrno(errno, "open " + src);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return base::Error::FromErrno(err, "stat " + src);
  }
  std::string dst = src + std::string(kGzSuffix);
  std::string tmp = dst + std::string(kTempSuffix);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Error::FromErrno(err, "create " + tmp);
  }
  // The mode given to open is reduced by the umask, and a file left over from an earlier attempt
  // keeps its old mode: set both explicitly. Changing the owner needs privileges; best effort.
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // Keeping our own ownership is acceptable.
  }
  if (::fchmod(out, st.st_mode & 07777) != 0) {
    int err = errno;
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(err, "chmod " + tmp);
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return base::Error("gzip " + src + ": out of memory");
  }
  base::Status status;
  std::vector<char> buf(64 * 1024);
  while (status) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = base::Error::FromErrno(errno, "read " + src);
    } else if (n == 0) {
      break;
    } else if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int errnum = 0;
      status = base::Error("gzip " + src + ": " + ::gzerror(gz, &errnum));
    }
  }
  ::close(in);
  // gzclose flushes the trailer and closes `out`.
  if (int rc = ::gzclose(gz); rc != Z_OK && status) {
    status = base::Error("gzip " + src + ": close failed with " + std::to_string(rc));
  }
  if (status && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    status = base::Error::FromErrno(errno, "rename " + tmp);
  }
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  if (::unlink(src.c_str()) != 0) return base::Error::FromErrno(errno, "remove " + src);
  return {};
}

}  // namespace

struct RotatingFile::Impl {
  Impl(RotatingFileOptions opts, base::Clock& c)
      : options(std::move(opts)), clock(c), real_uid(::getuid()), real_gid(::getgid()) {
    std::filesystem::path p(options.path);
    dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    stem = p.stem().string();
    ext = p.extension().string();
    max_size = MaxSizeBytes(options.max_size_mb);
  }

  // The live file. OpenLocked reports a failure on report_fd once per streak of failures.
  base::Status OpenLocked();
  base::Status TryOpenLocked();
  base::Status RotateLocked();
  void CloseLocked();

  // Background work.
  void Schedule();
  void Run(std::stop_token stop);
  void CleanUp();
  // Full path of the rotated file for `t`; `t` moves forward past names already taken.
  std::string RotatedPath(Millis& t) const;
  std::string RotatedName(Millis t) const { return stem + "-" + FormatRotationTime(t) + ext; }
  // The time in a rotated file's name, and whether it is compressed.
  std::optional<std::pair<Millis, bool>> ParseRotatedName(std::string_view name) const;

  const RotatingFileOptions options;
  base::Clock& clock;
  // The real user when the file was set up: the caller, even after the program has made root
  // its real user for the work it does.
  const uid_t real_uid;
  const gid_t real_gid;
  std::string dir;
  std::string stem;
  std::string ext;  // with its dot, or empty
  int64_t max_size = 0;

  std::mutex mu;  // guards fd, size, and opened_once
  int fd = -1;
  int64_t size = 0;
  bool opened_once = false;
  bool open_failure_reported = false;

  std::mutex bg_mu;  // guards pending and running
  std::condition_variable_any work_cv;
  std::condition_variable idle_cv;
  bool pending = false;
  bool running = false;
  std::jthread worker;  // last: started once everything above exists
};

base::Status RotatingFile::Impl::OpenLocked() {
  base::Status opened = TryOpenLocked();
  if (opened) {
    open_failure_reported = false;
  } else if (!open_failure_reported && options.report_fd >= 0) {
    open_failure_reported = true;
    std::string line = base::Sprintf("%s: cannot write the log file: %s\n",
                                     program_invocation_short_name, opened.error().Text());
    (void)!::write(options.report_fd, line.data(), line.size());
  }
  return opened;
}

base::Status RotatingFile::Impl::TryOpenLocked() {
  std::optional<base::AsRealUserFiles> as_user;
  if (options.as_real_user) as_user.emplace(real_uid, real_gid);
  // Directories are never made on behalf of a caller with fewer rights than this program.
  if (!options.as_real_user || real_uid == ::geteuid()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows up in open below
  }
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  // O_NONBLOCK: a FIFO planted under the name must not hang the program.
  if (options.as_real_user) flags |= O_NOFOLLOW | O_NONBLOCK;
  int f = ::open(options.path.c_str(), flags, 0600);
  if (f < 0) return base::Error::FromErrno(errno, "open log file " + options.path);
  struct stat st;
  if (::fstat(f, &st) != 0) {
    int err = errno;
    ::close(f);
    return base::Error::FromErrno(err, "stat log file " + options.path);
  }
  if (options.as_real_user) {
    if (!S_ISREG(st.st_mode)) {
      ::close(f);
      return base::Error("open log file " + options.path + ": not a regular file");
    }
    int fl = ::fcntl(f, F_GETFL);
    if (fl >= 0) ::fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
  }
  fd = f;
  size = st.st_size;
  if (!opened_once) {
    opened_once = true;
    // A previous run may have left uncompressed or surplus rotated files.
    Schedule();
  }
  return {};
}

void RotatingFile::Impl::CloseLocked() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  size = 0;
}

std::string RotatingFile::Impl::RotatedPath(Millis& t) const {
  // Two rotations within one millisecond (or a clock set back) would otherwise overwrite an
  // older rotated file.
  while (true) {
    std::string path = dir + "/" + RotatedName(t);
    if (!Exists(path) && !Exists(path + std::string(kGzSuffix))) return path;
    t += std::chrono::milliseconds(1);
  }
}

base::Status RotatingFile::Impl::RotateLocked() {
  CloseLocked();
  std::optional<base::AsRealUserFiles> as_user;
  if (options.as_real_user) as_user.emplace(real_uid, real_gid);
  if (Exists(options.path)) {
    Millis t = std::chrono::floor<std::chrono::milliseconds>(clock.Now());
    std::string rotated = RotatedPath(t);
    if (::rename(options.path.c_str(), rotated.c_str()) != 0) {
      return base::Error::FromErrno(errno, "rotate log file " + options.path);
    }
    Schedule();
  }
  return OpenLocked();
}

void RotatingFile::Impl::Schedule() {
  std::lock_guard lock(bg_mu);
  pending = true;
  work_cv.notify_one();
}

void RotatingFile::Impl::Run(std::stop_token stop) {
  std::unique_lock lock(bg_mu);
  while (true) {
    // Returns with pending work even after a stop request, so queued work is never dropped.
    if (!work_cv.wait(lock, stop, [this] { return pending; })) break;
    pending = false;
    running = true;
    lock.unlock();
    CleanUp();
    lock.lock();
    running = false;
    idle_cv.notify_all();
  }
}

std::optional<std::pair<Millis, bool>> RotatingFile::Impl::ParseRotatedName(
    std::string_view name) const {
  bool compressed = name.ends_with(kGzSuffix);
  if (compressed) name.remove_suffix(kGzSuffix.size());
  if (!name.starts_with(stem) || !name.ends_with(ext)) return std::nullopt;
  name.remove_prefix(stem.size());
  if (name.size() < ext.size()) return std::nullopt;
  name.remove_suffix(ext.size());
  if (!name.starts_with('-')) return std::nullopt;
  name.remove_prefix(1);
  auto t = ParseRotationTime(name);
  if (!t) return std::nullopt;
  return std::make_pair(*t, compressed);
}

void RotatingFile::Impl::CleanUp() {
  // Failures here have nowhere to be reported (logging them would recurse into this file), so
  // each step is best effort and the next rotation tries again.
  std::optional<base::AsRealUserFiles> as_user;
  if (options.as_real_user) as_user.emplace(real_uid, real_gid);
  struct Rotated {
    bool plain = false;
    bool gz = false;
  };
  std::map<Millis, Rotated, std::greater<>> rotated;  // newest first
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    auto parsed = ParseRotatedName(e->d_name);
    if (!parsed) continue;
    auto& r = rotated[parsed->first];
    (parsed->second ? r.gz : r.plain) = true;
  }
  ::closedir(d);

  auto remove = [this](Millis t, const Rotated& r) {
    std::string path = dir + "/" + RotatedName(t);
    if (r.plain) ::unlink(path.c_str());
    if (r.gz) ::unlink((path + std::string(kGzSuffix)).c_str());
  };
  // Kept in milliseconds, which span any year a name can hold and any age limit without
  // overflow. Nothing is older than the earliest time, so that disables the age limit.
  const Millis cutoff =
      options.max_age_days > 0
          ? std::chrono::floor<std::chrono::milliseconds>(clock.Now()) -
                std::chrono::milliseconds(std::chrono::days(1)) * options.max_age_days
          : Millis::min();
  int kept = 0;
  std::vector<std::string> to_compress;
  for (const auto& [t, r] : rotated) {
    if ((options.max_count > 0 && kept >= options.max_count) || t < cutoff) {
      remove(t, r);
      continue;
    }
    ++kept;
    if (options.compress && r.plain) to_compress.push_back(dir + "/" + RotatedName(t));
  }
  for (const auto& path : to_compress) {
    (void)Compress(path);
  }
}

RotatingFile::RotatingFile(RotatingFileOptions options, base::Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(options), clock)) {
  impl_->worker = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Run(stop); });
}

RotatingFile::~RotatingFile() {
  impl_->worker.request_stop();
  impl_->worker.join();
  std::lock_guard lock(impl_->mu);
  impl_->CloseLocked();
}

base::Status RotatingFile::Write(std::string_view data) {
  Impl& impl = *impl_;
  const auto length = static_cast<int64_t>(data.size());
  if (length > impl.max_size) {
    return base::Errorf("write length %d exceeds maximum file size %d", length, impl.max_size);
  }
  if (data.empty()) return {};
  std::lock_guard lock(impl.mu);
  if (impl.fd < 0) ORVIX_RETURN_IF_ERROR(impl.OpenLocked());
  if (impl.size + length > impl.max_size) ORVIX_RETURN_IF_ERROR(impl.RotateLocked());
  return WriteAll(impl.fd, data, impl.size);
}

base::Status RotatingFile::Rotate() {
  std::lock_guard lock(impl_->mu);
  return impl_->RotateLocked();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(impl_->bg_mu);
  impl_->idle_cv.wait(lock, [this] { return !impl_->pending && !impl_->running; });
}

}  // namespace orvix::log
