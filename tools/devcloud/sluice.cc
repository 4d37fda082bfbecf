/*
 * Assembles chunked Sluice uploads into Vellum messages, keyed by message number, and serves them
 * through a gRPC service. SendMessage reads the id and offset metadata and calls Receive. Under
 * mu_, Receive finds or creates the Partial for that id and marks it busy. It then feeds each
 * chunk to Append, which collects the header block, calls StartPayload to put the payload in
 * memory or in a file, and counts payload bytes. Once complete() holds, Complete parses and hashes
 * the message and builds its JSON summary. Receive files that summary in complete_ and messages_,
 * or hands the Partial to Release. GetSendMessageStatus answers from Status; Partial::held is
 * atomic because Append writes it outside mu_ while Status reads it under the lock.
 */
#include "sluice.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "core/files.h"
#include "devcloud.h"
#include "log/logger.h"
#include "orvix-service/messages/deployed_plugins.pb.h"
#include "orvix-service/messages/deployment_status.pb.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "vellum/headers.h"
#include "vellum/vellum.h"

namespace orvix::devcloud {
namespace {

namespace sluice = ::quorvane::sluice::internal;
namespace fs = std::filesystem;

constexpr char kSendMessageMethod[] = "/quorvane.sluice.internal.SluiceService/SendMessage";
constexpr char kGetSendMessageStatusMethod[] =
    "/quorvane.sluice.internal.SluiceService/GetSendMessageStatus";
// Looked up in the parsed header block: content-length gives the payload byte count, and the mere
// presence of the content-path header makes the upload a file upload.
constexpr char kContentLengthHeader[] = "content-length";
constexpr char kContentPathHeader[] = "qv-vellum-content-path";
// ReadBlocks reads at most 1 MiB per pread, so reading back a file payload never needs a larger
// buffer.
constexpr size_t kReadBlock = size_t{1} << 20;

// Invalid is for bytes or metadata the client sent that cannot be used; Internal and SysError are
// for failures on the collector's side.
grpc::Status Invalid(std::string text) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(text)};
}

grpc::Status Internal(std::string text) { return {grpc::StatusCode::INTERNAL, std::move(text)}; }

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change errno.
grpc::Status SysError(std::string_view what, const std::string& path) {
  return Internal(base::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

// A decimal 64-bit integer and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // ptr != end rejects trailing characters ("12x" gives nullopt), and from_chars takes no leading
  // '+'. A "-3" parses, so callers that need a count check for negatives themselves.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Loops because pwrite may write fewer bytes than asked; EINTR is retried, and a zero return
// counts as failure so the loop cannot spin. The position is explicit, so the descriptor's own
// file offset is neither used nor moved.
bool WriteAt(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Reads [0, size) of the file in blocks, handing each to `use`.
bool ReadBlocks(int fd, int64_t size, const std::function<void(std::string_view)>& use) {
  // One buffer of min(size, 1 MiB) is reused for every block. With size 0 the loop never runs and
  // the result is true. Hitting end of file before size gives false.
  std::string block(static_cast<size_t>(std::min<int64_t>(size, kReadBlock)), '\0');
  int64_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, kReadBlock));
    ssize_t n = ::pread(fd, block.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    use(std::string_view(block.data(), static_cast<size_t>(n)));
    offset += n;
  }
  return true;
}

// A file name made from the last part of the uploaded file's path.
std::string SafeName(std::string_view path) {
  // filename() drops any directory part, so "a/b/my file.txt" becomes "my_file.txt" after
  // replacement. A path ending in '/' has an empty filename and gives "payload".
  std::string base(fs::path(std::string(path)).filename().string());
  for (char& c : base) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  if (base.empty() || base == "." || base == "..") return "payload";
  return base;
}

// Gives one value of `key`; gRPC metadata keys are lowercase, and so are the key constants used
// here.
std::optional<std::string> MetadataValue(const grpc::ServerContext& ctx, std::string_view key) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

// Held by shared_ptr so that a call can keep writing to it after mu_ is released. Release and
// Receive erase the map entry only while it still points to this same object.
struct SluiceStore::Partial {
  // The header block and, for a payload held in memory, the payload after it.
  std::string bytes;
  // Length of the header block; 0 while it has not ended.
  int64_t header_len = 0;
  // Meaningful only once header_len > 0; it is 0 again after Truncate goes back into the header
  // block.
  int64_t content_length = 0;
  // A file upload (the message names qv-vellum-content-path).
  bool is_file = false;
  // "" when the header is present but has no winning value; SafeName then yields "payload".
  std::string content_path;
  // The payload file, for file uploads and payloads above the memory limit.
  int fd = -1;
  // "" when there is no payload file; file_size is also the position of the next write.
  std::string file;
  int64_t file_size = 0;
  // What GetSendMessageStatus reports while the call that writes it runs.
  std::atomic<int64_t> held{0};
  // SendMessage calls since the upload (re)started at offset 0.
  int calls = 0;
  // A call is adding to it; a second one is refused rather than interleaved.
  bool busy = false;

  // In memory, `bytes` holds header and payload together, so the payload is what lies past
  // header_len.
  int64_t payload_size() const {
    return fd >= 0 ? file_size : static_cast<int64_t>(bytes.size()) - header_len;
  }
  // Needs header_len > 0, so a message with content-length 0 completes the moment its header block
  // ends.
  bool complete() const { return header_len > 0 && payload_size() == content_length; }
};

// Runs without taking mu_. A directory given through SetDirectory is kept; a temporary one goes
// away together with any uploaded files renamed into it.
SluiceStore::~SluiceStore() {
  for (auto& [id, p] : partial_) Discard(*p);
  if (dir_temporary_ && dir_ready_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Ignored once the directory exists, so all files of one store land in one directory.
void SluiceStore::SetDirectory(std::string dir) {
  std::lock_guard lock(mu_);
  if (dir_ready_) return;
  dir_ = std::move(dir);
}

// Made on first use. On failure it returns "" and leaves dir_ready_ false, so the next file upload
// tries again. A failed mkdtemp leaves dir_ empty; a failed create_directories keeps the
// configured path.
std::string SluiceStore::Directory() {
  std::lock_guard lock(mu_);
  if (dir_ready_) return dir_;
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/orvix-devcloud-sluice-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return "";
    dir_ = tmpl;
    dir_temporary_ = true;
  } else {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return "";
  }
  dir_ready_ = true;
  return dir_;
}

// Only the file side is reset; `bytes` and the header state are left to the caller.
void SluiceStore::Discard(Partial& p) {
  if (p.fd >= 0) {
    ::close(p.fd);
    ::unlink(p.file.c_str());
  }
  p.fd = -1;
  p.file.clear();
  p.file_size = 0;
}

// Three cases, with header_len 40. Offset 25 lands inside the header block, so the state is reset
// and the header is scanned again from 25 bytes. Offset 100 with a payload file keeps 60 file
// bytes. Offset 100 in memory keeps 100 bytes of `bytes`. Receive calls this only with offset
// below held, so each case shrinks.
void SluiceStore::Truncate(Partial& p, int64_t offset) {
  if (p.header_len == 0 || offset < p.header_len) {
    // Back into the header block: what follows it is decided again when it ends.
    Discard(p);
    p.bytes.resize(static_cast<size_t>(std::min<int64_t>(offset, p.bytes.size())));
    p.header_len = 0;
    p.content_length = 0;
    p.is_file = false;
    p.content_path.clear();
  } else if (p.fd >= 0) {
    p.file_size = offset - p.header_len;
    if (::ftruncate(p.fd, p.file_size) != 0) {
      log::Logger()->WithField("path", p.file).Warn("Could not truncate a Sluice payload file");
    }
  } else {
    p.bytes.resize(static_cast<size_t>(offset));
  }
  p.held = offset;
}

// At this point `bytes` holds exactly the header block, and it is parsed from a copy because
// `bytes` must stay intact. Only the header block decides whether the payload goes to memory or to
// a file.
grpc::Status SluiceStore::StartPayload(int64_t id, Partial& p) {
  auto parsed = vellum::Parse(std::string(p.bytes));
  if (!parsed) return Invalid(base::Sprintf("message %d: %s", id, parsed.error().Text()));
  auto length = parsed->Headers.GetValue(kContentLengthHeader);
  if (!length) {
    return Invalid(base::Sprintf("message %d: %s header: %s", id, kContentLengthHeader,
                                 length.error().Text()));
  }
  auto n = ParseDecimal(*length);
  if (!n || *n < 0) {
    return Invalid(base::Sprintf("message %d: invalid %s %q", id, kContentLengthHeader, *length));
  }
  p.content_length = *n;
  p.header_len = static_cast<int64_t>(p.bytes.size());
  if (auto path = parsed->Headers.Get(kContentPathHeader)) {
    p.is_file = true;
    auto value = (*path)->GetWinningValue();
    p.content_path = value ? *value : "";
  }
  // Reserving header plus payload up front means the later appends of at most 64 MiB do not
  // reallocate.
  if (!p.is_file && p.content_length <= kSluiceMemoryLimit) {
    p.bytes.reserve(static_cast<size_t>(p.header_len + p.content_length));
    return grpc::Status::OK;
  }
  std::string dir = Directory();
  if (dir.empty()) return Internal("cannot create the directory for uploaded files");
  // "<dir>/<id>-XXXXXX.partial": mkstemps fills the six X's that stand before the 8-byte suffix
  // and creates the file exclusively.
  std::string tmpl = base::Sprintf("%s/%d-XXXXXX.partial", dir, id);
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(std::strlen(".partial")));
  if (fd < 0) return SysError("create", tmpl);
  p.fd = fd;
  p.file = tmpl;
  p.file_size = 0;
  return grpc::Status::OK;
}

// Requires non-empty `data` because it reads data.front(); Receive skips empty chunks before
// calling.
grpc::Status SluiceStore::Append(int64_t id, Partial& p, std::string_view data, size_t* used) {
  *used = 0;
  if (p.header_len == 0) {
    // The header block ends with the first empty line (or at once with a leading line feed);
    // the pair of line feeds may straddle two chunks.
    size_t end = std::string_view::npos;
    if (p.bytes.empty() && data.front() == '\n') {
      end = 1;
    } else if (!p.bytes.empty() && p.bytes.back() == '\n' && data.front() == '\n') {
      end = 1;
    } else if (size_t pos = data.find("\n\n"); pos != std::string_view::npos) {
      end = pos + 2;
    }
    size_t take = end == std::string_view::npos ? data.size() : end;
    // Only the bytes up to the end of the header block are counted, so a chunk whose header ends
    // within the limit may still carry any amount of payload.
    if (static_cast<int64_t>(p.bytes.size() + take) > kSluiceMaxHeaderBlock) {
      return Invalid(base::Sprintf("message %d: header block longer than %d bytes", id,
                                   kSluiceMaxHeaderBlock));
    }
    p.bytes.append(data.substr(0, take));
    *used = take;
    data.remove_prefix(take);
    if (end == std::string_view::npos) {
      // held grows here, but Status still reports 0 until the header block ends.
      p.held = static_cast<int64_t>(p.bytes.size());
      return grpc::Status::OK;
    }
    if (auto s = StartPayload(id, p); !s.ok()) return s;
  }
  // Leftover bytes stay unused for the caller to report. For example, with content_length 10, 6
  // payload bytes held and an 8-byte chunk, 4 bytes are taken and 4 are left.
  int64_t want = p.content_length - p.payload_size();
  size_t take = static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(data.size())));
  if (take > 0) {
    if (p.fd >= 0) {
      if (!WriteAt(p.fd, data.substr(0, take), p.file_size)) return SysError("write", p.file);
      p.file_size += static_cast<int64_t>(take);
    } else {
      p.bytes.append(data.substr(0, take));
    }
  }
  *used += take;
  // held counts header plus payload whichever storage is used; this is what Truncate and the
  // offset check compare against.
  p.held = p.header_len + p.payload_size();
  return grpc::Status::OK;
}

namespace {

namespace msgs = ::quorvane::orvix::service::contract::internal::messages;

// The deployment messages decoded for tests and demos: {"statuses": [{"component_id", "status",
// "status_name", "msg"}]} or {"deployed_plugins": [{"plugin_id", "version"}]}; nullopt for
// other content types and for payloads that do not decode.
std::optional<nlohmann::json> DecodeDeploymentMessage(const std::string& content_type,
                                                      std::string_view payload) {
  // Only payloads held in memory reach this; file-held payloads are never decoded.
  if (content_type == vellum::kDeploymentStatuses) {
    msgs::DeploymentStatuses m;
    if (!m.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
    nlohmann::json statuses = nlohmann::json::array();
    for (const auto& st : m.statuses()) {
      statuses.push_back({{"component_id", st.component_id()},
                          {"status", static_cast<int>(st.status())},
                          {"status_name", msgs::DeploymentStatus_Name(st.status())},
                          {"msg", st.msg()}});
    }
    return nlohmann::json{{"statuses", std::move(statuses)}};
  }
  if (content_type == vellum::kNotifyDeployedPlugins) {
    msgs::NotifyDeployedPlugins m;
    if (!m.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
    nlohmann::json plugins = nlohmann::json::array();
    for (const auto& pl : m.deployed_plugins()) {
      plugins.push_back({{"plugin_id", pl.plugin_id()}, {"version", pl.version()}});
    }
    return nlohmann::json{{"deployed_plugins", std::move(plugins)}};
  }
  return std::nullopt;
}

}  // namespace

// The size fields come from the Partial before parsing. On success the file payload has been
// renamed or removed, and fd and file are reset, so a later Discard has nothing left to delete.
grpc::Status SluiceStore::Complete(int64_t id, Partial& p, nlohmann::json* out) {
  nlohmann::json m = {
      {"sluice_message_id", std::to_string(id)},
      {"time", TimeText(std::chrono::system_clock::now())},
      {"header_size", p.header_len},
      {"payload_size", p.content_length},
      {"total_size", p.header_len + p.content_length},
      {"calls", p.calls},
  };
  core::Sha256 sha;
  std::optional<vellum::VellumMessage> message;
  if (p.fd < 0) {
    // The whole message is in memory: parsed in place, the payload shares the buffer.
    auto parsed = vellum::Parse(std::make_shared<const std::string>(std::move(p.bytes)));
    p.bytes.clear();
    if (!parsed) return Internal(base::Sprintf("message %d: %s", id, parsed.error().Text()));
    std::string_view payload = parsed->Message.view();
    sha.Update(payload);
    auto type = parsed->Headers.GetValue(vellum::kContentType);
    if (auto decoded = DecodeDeploymentMessage(type ? *type : std::string(), payload)) {
      m["decoded"] = std::move(*decoded);
    }
    if (static_cast<int64_t>(payload.size()) <= kSluiceInlinePayload) {
      m["payload_base64"] = base::Base64Encode(payload);
    }
    message = std::move(parsed).value();
  } else {
    auto parsed = vellum::Parse(std::string(p.bytes));
    if (!parsed) return Internal(base::Sprintf("message %d: %s", id, parsed.error().Text()));
    std::string inline_payload;
    // Decided from the file size so that one pass over the file feeds both the hash and the inline
    // copy.
    bool keep = p.file_size <= kSluiceInlinePayload;
    if (!ReadBlocks(p.fd, p.file_size, [&](std::string_view block) {
          sha.Update(block);
          if (keep) inline_payload.append(block);
        })) {
      return SysError("read", p.file);
    }
    if (keep) m["payload_base64"] = base::Base64Encode(inline_payload);
    message = std::move(parsed).value();
  }
  m["payload_sha256"] = sha.Hex();
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& h : message->Headers.GetAllHeaders()) {
    headers[h.GetHeaderName()] = h.GetHeaderValues();
  }
  m["headers"] = std::move(headers);

  // Closed before the rename so the finished file has no open descriptor in the store.
  if (p.fd >= 0) {
    ::close(p.fd);
    p.fd = -1;
    if (p.is_file) {
      // The payload file becomes the uploaded file; a name already taken gets a counter.
      fs::path dir = fs::path(p.file).parent_path();
      std::string name = SafeName(p.content_path);
      // mu_ is held from the exists() checks to the rename so that two completions cannot choose
      // the same name; if "7-report.txt" exists, "7-2-report.txt" is tried next.
      std::lock_guard lock(mu_);
      fs::path target = dir / base::Sprintf("%d-%s", id, name);
      for (int k = 2; fs::exists(target); ++k)
        target = dir / base::Sprintf("%d-%d-%s", id, k, name);
      // On failure the payload file is deleted, and Receive then discards the Partial as well,
      // since the call did not complete.
      if (::rename(p.file.c_str(), target.c_str()) != 0) {
        grpc::Status s = SysError("rename", p.file);
        ::unlink(p.file.c_str());
        p.file.clear();
        return s;
      }
      m["file"] = target.string();
    } else {
      ::unlink(p.file.c_str());
    }
    p.file.clear();
    p.file_size = 0;
  }
  *out = std::move(m);
  return grpc::Status::OK;
}

// held == 0 covers a call that began at offset 0 but delivered nothing, so no empty entry lingers.
// Completed calls never come here; Receive erases their entry itself.
void SluiceStore::Release(int64_t id, const std::shared_ptr<Partial>& p, bool discard) {
  if (p == nullptr) return;
  std::lock_guard lock(mu_);
  p->busy = false;
  if (discard || p->held == 0) {
    Discard(*p);
    auto it = partial_.find(id);
    if (it != partial_.end() && it->second == p) partial_.erase(it);
  }
}

SluiceStore::CallResult SluiceStore::Receive(int64_t id, int64_t offset,
                                             std::optional<int64_t> drop_after_bytes,
                                             const std::function<bool(std::string&)>& next) {
  auto failed = [](grpc::StatusCode code, std::string text) {
    return CallResult{grpc::Status(code, std::move(text)), std::nullopt};
  };
  std::shared_ptr<Partial> p;
  // The message is complete and the call starts at its end: it may only add nothing.
  bool at_end = false;
  {
    std::lock_guard lock(mu_);
    auto it = partial_.find(id);
    // Checked before the offset-0 branch so that a restart cannot throw away a Partial that
    // another call is writing.
    if (it != partial_.end() && it->second->busy) {
      return failed(grpc::StatusCode::ABORTED,
                    base::Sprintf("message %d is being received by another call", id));
    }
    auto done = complete_.find(id);
    // Offset 0 always starts a new upload, even for a completed number; its complete_ entry stays
    // until the new upload completes.
    if (offset == 0) {
      // A new upload of this number; what was held is dropped.
      if (it != partial_.end()) {
        Discard(*it->second);
        partial_.erase(it);
      }
      p = std::make_shared<Partial>();
      partial_[id] = p;
    } else if (it != partial_.end()) {
      // A resumed file upload counts from the end of its header block.
      if (it->second->is_file && it->second->header_len > 0) offset += it->second->header_len;
      int64_t held = it->second->held;
      // Accepting a larger offset would leave a gap of bytes never received.
      if (offset > held) {
        return failed(grpc::StatusCode::FAILED_PRECONDITION,
                      base::Sprintf("offset %d is beyond the %d bytes held for message %d", offset,
                                    held, id));
      }
      p = it->second;
    } else if (done != complete_.end() && offset == done->second) {
      at_end = true;
    } else if (done != complete_.end()) {
      return failed(grpc::StatusCode::FAILED_PRECONDITION,
                    base::Sprintf("message %d is complete with %d bytes; a new upload of it "
                                  "starts at offset 0, not %d",
                                  id, done->second, offset));
    } else {
      return failed(
          grpc::StatusCode::FAILED_PRECONDITION,
          base::Sprintf("offset %d is beyond the 0 bytes held for message %d", offset, id));
    }
    if (p != nullptr) {
      p->busy = true;
      ++p->calls;
    }
  }
  // Resuming below what is held: the rest is sent again.
  if (p != nullptr && offset < p->held) Truncate(*p, offset);

  CallResult result;
  bool discard = false;
  int64_t kept = 0;
  // A drop after 0 bytes reads no chunk at all and the call fails as UNAVAILABLE.
  bool dropped = drop_after_bytes && *drop_after_bytes == 0;
  std::string chunk;
  while (!dropped && next(chunk)) {
    std::string_view data = chunk;
    // With drop_after_bytes 100, 90 kept and a 30-byte chunk, only 10 bytes are used and this is
    // the last chunk read.
    if (drop_after_bytes && kept + static_cast<int64_t>(data.size()) >= *drop_after_bytes) {
      data = data.substr(0, static_cast<size_t>(*drop_after_bytes - kept));
      dropped = true;
    }
    kept += static_cast<int64_t>(data.size());
    if (data.empty()) continue;
    // Bytes for a message already complete, before or during this call, are refused.
    if (at_end || result.completed) {
      result.status =
          Invalid(base::Sprintf("%d bytes beyond the end of message %d", data.size(), id));
      break;
    }
    size_t used = 0;
    result.status = Append(id, *p, data, &used);
    if (result.status.ok() && p->complete()) {
      nlohmann::json m;
      result.status = Complete(id, *p, &m);
      if (result.status.ok()) {
        result.completed = std::move(m);
        // The message is still recorded as completed, but the call reports the surplus bytes as
        // INVALID_ARGUMENT.
        if (used < data.size()) {
          result.status = Invalid(
              base::Sprintf("%d bytes beyond the end of message %d", data.size() - used, id));
        }
      }
    }
    if (!result.status.ok()) {
      // A message whose header block or content-length is unusable cannot be resumed either.
      discard = !result.completed;
      break;
    }
  }
  // An injected drop replaces only a success, and the bytes kept so far stay held so the upload
  // can be resumed.
  if (result.status.ok() && drop_after_bytes) {
    result.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected stream drop");
  }

  if (result.completed) {
    std::lock_guard lock(mu_);
    auto it = partial_.find(id);
    if (it != partial_.end() && it->second == p) partial_.erase(it);
    // total_size is what Status reports and what the at_end check compares an offset with.
    complete_[id] = (*result.completed)["total_size"].get<int64_t>();
    messages_.push_back(*result.completed);
  } else {
    Release(id, p, discard);
  }
  return result;
}

SluiceStore::Progress SluiceStore::Status(int64_t id) const {
  std::lock_guard lock(mu_);
  // A Partial holding nothing, such as a fresh restart, falls through to the completed size.
  if (auto it = partial_.find(id); it != partial_.end() && it->second->held > 0) {
    const Partial& p = *it->second;
    // Until the header block has ended nothing is usable: the sender starts again. A file
    // upload resumes by file position, so its header block is not counted.
    if (p.header_len == 0) return {false, 0};
    // With header_len 200 and held 1200, a file upload reports 1000 and a message reports 1200,
    // matching the offset Receive expects back.
    return {false, p.is_file ? p.held - p.header_len : p.held.load()};
  }
  if (auto it = complete_.find(id); it != complete_.end()) return {true, it->second};
  return {false, 0};
}

size_t SluiceStore::Count() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

// Copied under the lock, so the caller gets a snapshot unaffected by later completions.
nlohmann::json SluiceStore::Messages() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages_) out.push_back(m);
  return out;
}

namespace {

class SluiceServiceImpl final : public sluice::SluiceService::Service {
 public:
  explicit SluiceServiceImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  grpc::Status SendMessage(grpc::ServerContext* ctx,
                           grpc::ServerReader<sluice::SendMessageRequest>* reader,
                           sluice::SendMessageResponse*) override {
    std::optional<int64_t> drop;
    // A returned status ends the call with it; `drop` goes to Receive as drop_after_bytes.
    if (auto s = BeginAuthorizedCall(*shared_, *ctx, kSendMessageMethod, nullptr, nullptr, &drop)) {
      return *s;
    }
    auto id_text = MetadataValue(*ctx, kSluiceMessageIdKey);
    if (!id_text) return Invalid(base::Sprintf("missing %s metadata", kSluiceMessageIdKey));
    auto id = ParseDecimal(*id_text);
    if (!id) return Invalid(base::Sprintf("invalid %s metadata %q", kSluiceMessageIdKey, *id_text));
    int64_t offset = 0;
    // Without offset metadata the call is a new upload from offset 0.
    if (auto text = MetadataValue(*ctx, kSluiceMessageOffsetKey)) {
      auto parsed = ParseDecimal(*text);
      if (!parsed || *parsed < 0) {
        return Invalid(base::Sprintf("invalid %s metadata %q", kSluiceMessageOffsetKey, *text));
      }
      offset = *parsed;
    }

    // Each request's data is moved out; Read returning false marks the end of the stream.
    auto result = shared_->sluice.Receive(*id, offset, drop, [reader](std::string& data) {
      sluice::SendMessageRequest req;
      if (!reader->Read(&req)) return false;
      data = std::move(*req.mutable_data());
      return true;
    });
    auto entry = log::Logger()->WithField("sluice_message_id", *id).WithField("offset", offset);
    // A completed message is logged and recorded even when the call itself fails on surplus bytes.
    if (result.completed) {
      const nlohmann::json& m = *result.completed;
      entry.WithField("payload_size", m["payload_size"].get<int64_t>())
          .WithField("calls", m["calls"].get<int64_t>())
          .Info("Sluice message received");
      nlohmann::json record = m;
      record["method"] = kSluiceMessageRecord;
      shared_->recorder.Add(std::move(record));
    }
    if (!result.status.ok()) {
      entry.WithField("code", CodeName(result.status.error_code()))
          .WithField("error", result.status.error_message())
          .Debug("Sluice upload call failed");
    }
    return result.status;
  }

  grpc::Status GetSendMessageStatus(grpc::ServerContext* ctx,
                                    const sluice::GetSendMessageStatusRequest* req,
                                    sluice::GetSendMessageStatusResponse* resp) override {
    // As the request reads in JSON: int64 as a string, the default value left out.
    nlohmann::json request = nlohmann::json::object();
    // An id of 0 is left out, as proto3 JSON omits default values.
    if (req->message_id() != 0) request["messageId"] = std::to_string(req->message_id());
    if (auto s = BeginAuthorizedCall(*shared_, *ctx, kGetSendMessageStatusMethod, request)) {
      return *s;
    }
    SluiceStore::Progress progress = shared_->sluice.Status(req->message_id());
    auto* result = resp->mutable_result();
    // STATUS_RETRY comes with the offset to resume from, 0 when nothing usable is held.
    result->set_status(progress.complete
                           ? sluice::SluiceServerGetSendMessageStatusResp::STATUS_OK
                           : sluice::SluiceServerGetSendMessageStatusResp::STATUS_RETRY);
    result->set_offset(progress.offset);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Each service returned wraps the same Shared state, so its SluiceStore and recorder are the
// devcloud's.
std::unique_ptr<grpc::Service> NewSluiceService(std::shared_ptr<Shared> shared) {
  return std::make_unique<SluiceServiceImpl>(std::move(shared));
}

}  // namespace orvix::devcloud
