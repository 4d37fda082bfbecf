/*
 * Stores each kept upload as one JSON record named after its Sluice number in a private spool
 * directory. Open prepares the directory. Keep writes a record and then drops the oldest ones
 * until the total file size fits. Pending reloads every record and drops those past the age bound.
 * Forget removes only the record. Drop also removes the upload's file when it is still in the
 * sender's outbox. Every public method that touches the directory holds mu_, and the Locked
 * helpers expect the caller to hold it. Loading removes unreadable records and sorts the rest by
 * keep time, then by number.
 */
#include "sluice/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/ids.h"
#include "base/strings.h"
#include "core/atomic_file.h"
#include "core/filepath.h"
#include "core/files.h"
#include "core/paths.h"
#include "log/logger.h"
#include "sluice/outbox.h"
#include "vellum/headers.h"
#include "vellum/vellum.h"

namespace orvix::sluice {
namespace {

// Records are "<sluice id>.json"; any other visible name counts as unreadable and is deleted on
// load.
constexpr char kRecordSuffix[] = ".json";

// Truncates to whole milliseconds, so a kept_at with finer precision comes back rounded down.
int64_t UnixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Encode(const KeptUpload& u) {
  nlohmann::json j = {
      {"sluice_message_id", u.sluice_id},
      // Header values are bytes, not necessarily UTF-8 text.
      {"head_base64", base::Base64Encode(u.head)},
      {"plugin_id", u.plugin_id},
      {"size", u.size},
      {"mtime_ns", u.mtime_ns},
      {"kept_at_unix_ms", UnixMillis(u.kept_at)},
  };
  // The key is written only when present, so an agent upload (no instance) and a plugin's empty
  // instance stay distinct after a round trip.
  if (u.instance_id) j["instance_id"] = *u.instance_id;
  return j.dump();
}

base::Result<KeptUpload> Decode(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which fails the is_object check
  // below.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return base::Error("not a JSON object");
  // at() throws on a missing key and get<> throws on a wrong type (e.g. a string id "3"), and both
  // become the error text.
  try {
    KeptUpload u;
    u.sluice_id = j.at("sluice_message_id").get<int64_t>();
    auto head = base::Base64Decode(j.at("head_base64").get<std::string>());
    if (!head) return base::Error("invalid head_base64");
    u.head = std::move(*head);
    u.plugin_id = j.at("plugin_id").get<std::string>();
    if (j.contains("instance_id")) u.instance_id = j.at("instance_id").get<std::string>();
    u.size = j.at("size").get<int64_t>();
    u.mtime_ns = j.at("mtime_ns").get<int64_t>();
    u.kept_at = base::SysTime(std::chrono::milliseconds(j.at("kept_at_unix_ms").get<int64_t>()));
    return u;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
}

// The file the header block names, for log lines and for removal.
std::string ContentPath(const KeptUpload& u) {
  // An unparseable head or one without a content path yields "", which makes DropLocked leave
  // files alone.
  auto m = vellum::Parse(u.head);
  if (!m) return "";
  auto path = m->Headers.Get(vellum::kContentPath);
  if (!path) return "";
  return (*path)->GetWinningValue().value_or("");
}

// Ties on kept_at fall back to the Sluice number, so the order is deterministic: ids 10 and 30
// kept together, then 20 later, load as 10, 30, 20.
bool Older(const KeptUpload& a, const KeptUpload& b) {
  return a.kept_at != b.kept_at ? a.kept_at < b.kept_at : a.sluice_id < b.sluice_id;
}

}  // namespace

base::Result<std::unique_ptr<Spool>> Spool::Open(const std::string& work_dir, SpoolLimits limits,
                                                 base::Clock& clock) {
  const std::string dir = core::JoinPath({work_dir, kSpoolDirName});
  // EEXIST is tolerated because an existing path is vetted by the checks that follow.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::FromErrno(errno, "create " + dir);
  }
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory fails S_ISDIR and is refused as "not
  // a directory".
  if (::lstat(dir.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return base::Error(dir + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return base::Error(base::Sprintf("%s is owned by user %d, not by the agent's user %d", dir,
                                     st.st_uid, ::geteuid()));
  }
  // Masking with 07777 includes setuid, setgid and sticky bits, so any mode other than exactly
  // 0700 is reset.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Error::FromErrno(errno, "chmod " + dir);
  }
  // Hidden names are the temporary files of atomic writes that never finished.
  auto names = core::ReadDirNames(dir);
  if (!names) return names.error();
  // Unlink failures are ignored here; other stray names are left for LoadLocked to judge.
  for (const auto& name : *names) {
    if (name.starts_with(".")) ::unlink(core::JoinPath({dir, name}).c_str());
  }
  return std::unique_ptr<Spool>(new Spool(dir, work_dir, limits, clock));
}

std::string Spool::RecordPath(int64_t sluice_id) const {
  // E.g. id 20 gives <dir>/20.json.
  return core::JoinPath({dir_, std::to_string(sluice_id) + kRecordSuffix});
}

// The instance is parsed only to validate it; the outbox depends on the plugin alone, and an
// invalid id such as "../escape" fails before any path is built.
base::Result<std::string> Spool::OutboxOf(const KeptUpload& u) const {
  if (u.plugin_id.empty()) return core::ORVIXClientOutboxDir(work_dir_);
  ORVIX_ASSIGN_OR_RETURN(base::ComponentID plugin, base::ComponentID::Parse(u.plugin_id));
  if (u.instance_id) ORVIX_RETURN_IF_ERROR(base::InstanceID::Parse(*u.instance_id));
  return core::PluginOutboxDir(work_dir_, plugin);
}

base::Status Spool::Keep(const KeptUpload& u) {
  // The sender is validated before anything is written, so a refused upload never gets a record.
  ORVIX_RETURN_IF_ERROR(OutboxOf(u));
  std::lock_guard lock(mu_);
  ORVIX_RETURN_IF_ERROR(core::WriteFileAtomic(RecordPath(u.sluice_id), Encode(u), 0600));
  // Reloading after the write counts the new record too, so it can itself be dropped: a lone
  // 300-byte upload under a 250-byte bound is dropped and Keep still succeeds.
  std::vector<KeptUpload> all = LoadLocked();
  int64_t total = 0;
  for (const auto& k : all) total += k.size;
  // Oldest first: with a 250-byte bound and three 100-byte uploads, total 300 drops the first and
  // leaves 200, which stops the loop.
  for (const auto& k : all) {
    if (total <= limits_.max_size) break;
    DropLocked(k, base::Sprintf("the spool is over spool-max-size (%d bytes)", limits_.max_size));
    total -= k.size;
  }
  return {};
}

std::vector<KeptUpload> Spool::Pending() {
  std::lock_guard lock(mu_);
  std::vector<KeptUpload> all = LoadLocked();
  std::vector<KeptUpload> out;
  // Read once, so every record is judged against the same instant.
  const base::SysTime now = clock_.Now();
  for (auto& k : all) {
    // Strictly greater: a record exactly max_age old stays. Under a 24 h bound, 25 h is dropped
    // and 23 h kept.
    if (now - k.kept_at > limits_.max_age) {
      DropLocked(k, base::Sprintf("kept longer than spool-max-age (%s)",
                                  base::FormatDuration(limits_.max_age)));
      continue;
    }
    out.push_back(std::move(k));
  }
  return out;
}

void Spool::Forget(int64_t sluice_id) {
  std::lock_guard lock(mu_);
  const std::string path = RecordPath(sluice_id);
  // ENOENT is ignored, so forgetting an id twice or one never kept logs nothing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Logger()
        ->WithField("path", path)
        .WithError(base::Error::FromErrno(errno, "remove " + path))
        .Error("Failed to remove a Sluice spool record");
  }
}

void Spool::Drop(const KeptUpload& u, std::string_view reason) {
  std::lock_guard lock(mu_);
  DropLocked(u, reason);
}

// The caller must hold mu_.
void Spool::DropLocked(const KeptUpload& u, std::string_view reason) {
  const std::string path = ContentPath(u);
  log::Logger()
      ->WithField("sluice_message_id", std::to_string(u.sluice_id))
      .WithField("path", path)
      .WithField("reason", std::string(reason))
      .Warn("Dropping a kept upload: it will not be sent");
  // Without a resolvable outbox or a content path, only the record is removed.
  if (auto outbox = OutboxOf(u); outbox && !path.empty()) {
    // Only a regular file still in the sender's outbox is removed; anything else stays.
    if (auto f = OutboxFile::Open(path, *outbox)) {
      if (auto s = f->Remove(); !s) {
        log::Logger()->WithField("path", path).WithError(s.error()).Error("Failed to remove file");
      }
    }
  }
  // The record goes whatever happened to the file, so a dropped upload is never offered again.
  const std::string record = RecordPath(u.sluice_id);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    log::Logger()
        ->WithField("path", record)
        .WithError(base::Error::FromErrno(errno, "remove " + record))
        .Error("Failed to remove a Sluice spool record");
  }
}

std::vector<KeptUpload> Spool::LoadLocked() {
  std::vector<KeptUpload> out;
  auto names = core::ReadDirNames(dir_);
  // A failed directory read returns nothing, so Keep enforces no bound and Pending offers nothing
  // until reads succeed.
  if (!names) {
    log::Logger()->WithError(names.error()).Error("Failed to read the Sluice spool");
    return out;
  }
  for (const auto& name : *names) {
    // Skipped but not deleted here; Open deletes such names at startup.
    if (name.starts_with(".")) continue;  // an atomic write in progress
    const std::string path = core::JoinPath({dir_, name});
    // Names without the suffix keep this error, so a stray file like "stray" is deleted below.
    base::Result<KeptUpload> u = base::Error("not a spool record");
    if (name.ends_with(kRecordSuffix)) {
      auto text = core::ReadFile(path);
      u = text ? Decode(*text) : base::Result<KeptUpload>(text.error());
    }
    // The file is removed, so each unreadable record is logged only once.
    if (!u) {
      log::Logger()
          ->WithField("path", path)
          .WithField("reason", u.error().Text())
          .Warn("Dropping an unreadable Sluice spool record");
      ::unlink(path.c_str());
      continue;
    }
    out.push_back(std::move(*u));
  }
  std::sort(out.begin(), out.end(), Older);
  return out;
}

}  // namespace orvix::sluice
