// orvix-sample-plugin: a plugin program for tests, benchmarks and demos. It keeps the plugin
// contract (certificates on standard input, mutual TLS to the agent's local server, parameters,
// configuration, the message stream, health answers, shutdown) and misbehaves on request, so
// the agent's supervision can be tested against a real process. Every event is one line on
// standard output: the event's name, then key=value fields.
//
// Flags come from the command line, then the variable SAMPLE_PLUGIN_FLAGS, then the file
// "sample-plugin.flags" in $PLUGIN_INSTANCE_STORAGE_DIR, read at every start (later ones win).
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "core/fd.h"
#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "orvix-client/messages/health_check.pb.h"
#include "plugincert/credentials.h"
#include "plugincert/handover.h"
#include "sluice/messages.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace orvix::sampleplugin {
namespace {

namespace pb = quorvane::orvixclient::plugins;
using HealthCode = quorvane::orvixclient::messages::HealthCheckResponse::StatusCode;
using std::chrono::milliseconds;

// Read from the storage directory at every start and appended after the command line and
// SAMPLE_PLUGIN_FLAGS, so its flags win.
constexpr char kFlagsFile[] = "sample-plugin.flags";
// Holds the number of the last start; -crash-first depends on it.
constexpr char kStartsFile[] = "sample-plugin.starts";
// The deadline for each unary call and for the configuration stream; GetMessages streams have
// none.
constexpr milliseconds kCallTimeout{10000};
// Stream reopening waits 100 ms at first and doubles after each failure up to kMaxRetry: 100, 200,
// 400 ... 3200, then 5000 ms.
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMaxRetry{5000};

// One field per flag. The defaults here are the flag defaults, except port and storage_dir, which
// LoadOptions first takes from the environment.
struct Options {
  int port = 0;
  std::string storage_dir;
  std::string health_status = "OK";
  std::string health_message;
  bool crash_at_start = false;
  // A duration text that Main parses; empty means the process never exits on a timer.
  std::string exit_after;
  int exit_code = 1;
  int crash_first = 0;
  bool ignore_sigterm = false;
  bool ignore_shutdown = false;
  bool ignore_stdin_eof = false;
  // "N" or "N:setsid"; Spawn checks the form.
  std::string spawn;
  int memory_mib = 0;
  bool close_stdin = false;
  std::string claim_id;
  // Empty means read at once, "never" means never read, and otherwise a duration to wait before
  // each read.
  std::string read_delay;
  int streams = 1;
  std::string send_file;
  std::string send_to;
  std::string send_topic;
  std::string send_type = "sample-data";
  std::string send_payload;
  int send_count = 1;
  // Parsed by SendLoop; text that does not parse falls back to one second.
  std::string send_every = "1s";
  int send_parallel = 1;
  // When positive, the payload is this many 'x' bytes and -send-payload is not used.
  int send_size = 0;
};

// One line per event, written whole so that lines of several threads never mix.
void Event(const std::string& name,
           const std::vector<std::pair<std::string, std::string>>& kv = {}) {
  // A value that is empty or holds a space, quote, '=', backslash, tab or newline goes through
  // base::Quote, so each field stays one token and an empty value never shows as a bare "k=".
  std::string line = name;
  for (const auto& [k, v] : kv) {
    const bool plain = !v.empty() && v.find_first_of(" \"=\\\t\n") == std::string::npos;
    line += " " + k + "=" + (plain ? v : base::Quote(v));
  }
  line += "\n";
  // The static mutex serializes all writers. The loop below resends after partial writes and
  // EINTR, and gives up silently on any other error or a zero-byte write.
  static std::mutex mu;
  std::lock_guard lock(mu);
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Splits on whitespace with no quoting, so a flag value holding spaces cannot be passed through
// SAMPLE_PLUGIN_FLAGS or the flags file.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A missing or unreadable file reads as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each flag's default is the value already in `o`, so fields that `args` does not name keep what
// the caller put there.
base::Status ParseOptions(const std::vector<std::string>& args, Options* o) {
  cli::FlagSet flags("orvix-sample-plugin");
  flags.IntVar(&o->port, "port", o->port, "Port of the agent's local plugin server");
  flags.StringVar(&o->storage_dir, "storage-dir", o->storage_dir,
                  "Instance storage directory (default $PLUGIN_INSTANCE_STORAGE_DIR)");
  flags.StringVar(&o->health_status, "health-status", o->health_status,
                  "Status code of health answers: OK, BROKEN, ... or a number");
  flags.StringVar(&o->health_message, "health-message", o->health_message,
                  "Status message of health answers");
  flags.BoolVar(&o->crash_at_start, "crash-at-start", o->crash_at_start,
                "Exit with -exit-code at once");
  flags.StringVar(&o->exit_after, "exit-after", o->exit_after,
                  "Exit with -exit-code after this duration (e.g. 3s)");
  flags.IntVar(&o->exit_code, "exit-code", o->exit_code,
               "Exit status of the crash and exit-after flags");
  flags.IntVar(&o->crash_first, "crash-first", o->crash_first,
               "Exit with -exit-code at the first N starts (counted in the storage directory)");
  flags.BoolVar(&o->ignore_sigterm, "ignore-sigterm", o->ignore_sigterm, "Ignore SIGTERM");
  flags.BoolVar(&o->ignore_shutdown, "ignore-shutdown", o->ignore_shutdown,
                "Ignore shutdown requests");
  flags.BoolVar(&o->ignore_stdin_eof, "ignore-stdin-eof", o->ignore_stdin_eof,
                "Keep running when standard input ends");
  flags.StringVar(&o->spawn, "spawn", o->spawn,
                  "N[:setsid]: start N idle children that hold standard output");
  flags.IntVar(&o->memory_mib, "memory", o->memory_mib, "Allocate and touch this many MiB");
  flags.BoolVar(&o->close_stdin, "close-stdin", o->close_stdin,
                "Close standard input at once and never connect");
  flags.StringVar(&o->claim_id, "claim-id", o->claim_id,
                  "PLUGIN[/INSTANCE]: claim this identity in every message and call");
  flags.StringVar(&o->read_delay, "read-delay", o->read_delay,
                  "Wait this long before reading each message, or \"never\" to never read");
  flags.IntVar(&o->streams, "streams", o->streams, "Message streams to keep open at once");
  flags.StringVar(&o->send_file, "send-file", o->send_file,
                  "Send a message naming this file for upload (qv-vellum-content-path)");
  flags.StringVar(&o->send_to, "send-to", o->send_to,
                  "PLUGIN[/INSTANCE]: send messages to this local plugin instance");
  flags.StringVar(&o->send_topic, "send-topic", o->send_topic,
                  "Send messages to the subscribers of this topic");
  flags.StringVar(&o->send_type, "send-type", o->send_type, "Content type of sent messages");
  flags.StringVar(&o->send_payload, "send-payload", o->send_payload, "Payload of sent messages");
  flags.IntVar(&o->send_count, "send-count", o->send_count,
               "How many messages to send (0: until exit)");
  flags.StringVar(&o->send_every, "send-every", o->send_every, "Pause between sent messages");
  flags.IntVar(&o->send_size, "send-size", o->send_size,
               "Payload of sent messages: this many bytes (instead of -send-payload)");
  flags.IntVar(&o->send_parallel, "send-parallel", o->send_parallel,
               "Senders that run the sending at once, each its own calls");
  return flags.Parse(args);
}

// Options from the three sources; the storage directory may only come from the first two.
base::Result<Options> LoadOptions(int argc, char** argv) {
  // The environment's words come after the command line's, so they override it.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* env = std::getenv("SAMPLE_PLUGIN_FLAGS")) {
    for (auto& w : Words(env)) args.push_back(std::move(w));
  }
  Options o;
  // These environment values are only defaults; -storage-dir and -port can replace them.
  if (const char* dir = std::getenv("PLUGIN_INSTANCE_STORAGE_DIR")) o.storage_dir = dir;
  if (const char* port = std::getenv("PLUGIN_SVC_PORT")) o.port = std::atoi(port);
  // The first parse, over the command line and SAMPLE_PLUGIN_FLAGS only, is needed to find the
  // storage directory where the flags file lives.
  Options first = o;
  ORVIX_RETURN_IF_ERROR(ParseOptions(args, &first));
  if (!first.storage_dir.empty()) {
    // Reading the flags file with ReadText means a missing file adds no words.
    for (auto& w : Words(ReadText(first.storage_dir + "/" + kFlagsFile))) {
      args.push_back(std::move(w));
    }
  }
  // The second parse starts again from the environment defaults and runs over all three sources,
  // so values from the first parse do not carry over.
  ORVIX_RETURN_IF_ERROR(ParseOptions(args, &o));
  // Restored from the first parse, so a -storage-dir inside the flags file cannot move the storage
  // directory.
  o.storage_dir = first.storage_dir;
  return o;
}

// This start's number, counted in the storage directory (0 without one).
int CountStart(const Options& o) {
  if (o.storage_dir.empty()) return 0;
  const std::string path = o.storage_dir + "/" + kStartsFile;
  // A missing file gives atoi("") = 0, so this start is 1; a file holding "3" makes this start 4.
  const int n = std::atoi(ReadText(path).c_str()) + 1;
  // Written before Main decides whether to crash, so crashing starts are counted too.
  std::ofstream(path, std::ios::trunc) << n << "\n";
  return n;
}

// Idle children that keep standard output open, in this process group or in a session of
// their own. They are never reaped by this process (SIGCHLD is ignored).
base::Status Spawn(const std::string& spec, bool ignore_sigterm) {
  if (spec.empty()) return {};
  const size_t colon = spec.find(':');
  // atoi reads only the part before the colon: "3:setsid" gives 3 with a new session, while "3:x"
  // and "abc" (0) are rejected.
  const int n = std::atoi(spec.substr(0, colon).c_str());
  const bool new_session = colon != std::string::npos && spec.substr(colon + 1) == "setsid";
  if (n <= 0 || (colon != std::string::npos && !new_session)) {
    return base::Errorf("invalid -spawn %q: want N or N:setsid", spec);
  }
  ::signal(SIGCHLD, SIG_IGN);
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return base::Error::FromErrno(errno, "fork");
    if (pid == 0) {
      // Each child keeps the inherited standard output open and only pauses, so nothing but a
      // signal ends it. With -ignore-sigterm, SIGTERM sent to the process group leaves it running.
      if (new_session) ::setsid();
      if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
    // Only the parent reaches this, once for each child, with the child's pid.
    Event("spawned", {{"pid", std::to_string(pid)}, {"setsid", new_session ? "true" : "false"}});
  }
  return {};
}

// nullopt: health checks are never answered.
base::Result<std::optional<HealthCode>> ParseHealthStatus(const std::string& text) {
  // "never" yields an empty optional; Main passes it on, and health checks then go unanswered.
  if (text == "never") return std::optional<HealthCode>();
  HealthCode code;
  // Both the full enum name and the short form after "STATUS_CODE_" are accepted.
  if (quorvane::orvixclient::messages::HealthCheckResponse::StatusCode_Parse(text, &code) ||
      quorvane::orvixclient::messages::HealthCheckResponse::StatusCode_Parse("STATUS_CODE_" + text,
                                                                             &code)) {
    return std::optional<HealthCode>(code);
  }
  // Digits alone are cast to the enum without a range check, so codes that the enum does not name
  // can be sent; empty text is rejected.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return std::optional<HealthCode>(static_cast<HealthCode>(std::atoi(text.c_str())));
  }
  return base::Errorf("invalid -health-status %q", text);
}

std::string CodeName(HealthCode code) {
  const std::string& name =
      quorvane::orvixclient::messages::HealthCheckResponse::StatusCode_Name(code);
  // StatusCode_Name gives an empty name for a number the enum does not define, and the number
  // itself is shown then.
  return name.empty() ? std::to_string(static_cast<int>(code)) : name;
}

// Why the process ends, set once.
class Exit {
 public:
  // Only the first request counts. For example, a shutdown request followed by the -exit-after
  // timer keeps code 0 and the reason "shutdown-request".
  void Request(int code, const std::string& reason) {
    std::lock_guard lock(mu_);
    if (code_) return;
    code_ = code;
    reason_ = reason;
    cv_.notify_all();
  }
  // Waits for a request, or until the deadline (then nullopt).
  std::optional<int> Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return code_.has_value(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    return code_;
  }
  bool Requested() {
    std::lock_guard lock(mu_);
    return code_.has_value();
  }
  // Sleeps unless an exit is requested first; false then.
  bool Sleep(milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return code_.has_value(); });
  }
  std::string reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
  std::string reason_;
};

// A request to end, said as the event `name`: the process ends with status 0 unless flags say
// to ignore it.
void EndUnlessIgnored(Exit& exit, const char* name, bool ignored) {
  // An ignored request only produces an event with ignored=true; the process keeps running.
  if (ignored) {
    Event(name, {{"ignored", "true"}});
    return;
  }
  Event(name);
  exit.Request(0, name);
}

// Watches standard input for its end and the termination signals, until stopped.
class Watcher {
 public:
  // The thread starts in the constructor, after every member is set. The stop_ eventfd is how the
  // destructor wakes it.
  Watcher(const Options& o, Exit& exit, bool watch_stdin, int signal_fd)
      : o_(o),
        exit_(exit),
        watch_stdin_(watch_stdin),
        signal_fd_(signal_fd),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() {
    uint64_t one = 1;
    // Waking poll through the eventfd is what lets the thread return; join would otherwise block
    // forever.
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Run() {
    // When stdin is not watched, its slot gets descriptor -1, which poll skips.
    bool stdin_open = watch_stdin_;
    while (true) {
      pollfd fds[3] = {{stop_.get(), POLLIN, 0},
                       {signal_fd_, POLLIN, 0},
                       {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop request wins over any pending signal or input in the same wakeup.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        signalfd_siginfo info;
        if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
          // The signalfd is opened for SIGTERM and SIGINT only, so any other number is taken as
          // SIGINT, which is never ignored.
          const char* name = info.ssi_signo == SIGTERM ? "sigterm" : "sigint";
          EndUnlessIgnored(exit_, name, info.ssi_signo == SIGTERM && o_.ignore_sigterm);
        }
      }
      if (fds[2].revents != 0) {
        char buf[4096];
        // Input is read and thrown away; only its end matters.
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Stdin is dropped from the poll set after end of input or a read error, so poll does
          // not keep waking on it.
          stdin_open = false;
          EndUnlessIgnored(exit_, "stdin-eof", o_.ignore_stdin_eof);
        }
      }
    }
  }

  const Options& o_;
  Exit& exit_;
  bool watch_stdin_;
  int signal_fd_;
  core::UniqueFd stop_;
  std::thread thread_;
};

// "PLUGIN[/INSTANCE]" split at the first slash.
std::pair<std::string, std::string> SplitID(const std::string& text) {
  // "a/b/c" gives {"a", "b/c"}, and "a" gives {"a", ""}.
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

// The plugin's side of the contract over one channel.
class Client {
 public:
  // The constructor starts threads_[0] in its body, after all members are initialized; that thread
  // runs Run.
  Client(const Options& o, Exit& exit, std::shared_ptr<grpc::Channel> channel,
         std::optional<HealthCode> health, std::optional<milliseconds> read_delay)
      : o_(o),
        exit_(exit),
        channel_(std::move(channel)),
        stub_(pb::PluginsService::NewStub(channel_)),
        health_(health),
        read_delay_(read_delay) {
    threads_.emplace_back([this] { Run(); });
  }
  // Main destroys the client only after an exit has been requested, so threads waiting in exit_
  // return as well. Cancelling the registered calls ends blocking reads, and only then can join
  // finish.
  ~Client() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Call registers and removes contexts under mu_, so each context cancelled here is still
      // alive.
      for (grpc::ClientContext* call : calls_) call->TryCancel();
    }
    for (auto& t : threads_) t.join();
  }

 private:
  // Runs one call with its context registered, so that stopping cancels it.
  template <typename Fn>
  grpc::Status Call(grpc::ClientContext& ctx, Fn fn) {
    {
      std::lock_guard lock(mu_);
      // After stopping_ is set, no new call starts and no context is registered.
      if (stopping_) return grpc::Status(grpc::StatusCode::CANCELLED, "stopping");
      calls_.insert(&ctx);
    }
    // The metadata must be added before fn starts the call.
    Claim(ctx);
    grpc::Status status = fn();
    std::lock_guard lock(mu_);
    // Removed before the caller's context goes out of scope, so the destructor never cancels a
    // freed context.
    calls_.erase(&ctx);
    return status;
  }

  // Another plugin's identity in the call's metadata, as a plugin that lies would put it.
  void Claim(grpc::ClientContext& ctx) const {
    if (o_.claim_id.empty()) return;
    auto [plugin, instance] = SplitID(o_.claim_id);
    ctx.AddMetadata(vellum::kPluginID, plugin);
    ctx.AddMetadata(vellum::kPluginInstanceID, instance);
  }
  void Claim(vellum::VellumHeaders& headers) const {
    if (o_.claim_id.empty()) return;
    auto [plugin, instance] = SplitID(o_.claim_id);
    headers.AppendValue(vellum::kPluginID, plugin);
    headers.AppendValue(vellum::kPluginInstanceID, instance);
  }

  // A message to send, with the claimed identity (if any) in its headers.
  pb::SendMessageRequest SendRequest(vellum::VellumHeaders headers,
                                     const std::string& payload) const {
    Claim(headers);
    pb::SendMessageRequest req;
    *req.mutable_message() = vellum::TranslateVellumToMsg(headers, payload);
    return req;
  }

  static void SetDeadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  }

  void Run() {
    // Parameters and configuration are fetched one after the other, before any stream or sender
    // starts. A failure in either only produces an event.
    GetZoltParams();
    SyncConfiguration();
    {
      // Threads are added under mu_ and only while stopping_ is false. This keeps the vector
      // unchanged once the destructor starts joining it.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Extra streams are numbered from 1; this thread keeps stream 0 below.
      for (int i = 1; i < o_.streams; ++i) threads_.emplace_back([this, i] { Stream(i); });
      if (!o_.send_file.empty() || !o_.send_to.empty() || !o_.send_topic.empty()) {
        // Each sender runs the whole SendLoop, so -send-parallel 3 with -send-count 2 makes six
        // rounds of sends.
        for (int i = 0; i < o_.send_parallel; ++i) threads_.emplace_back([this] { SendLoop(); });
      }
    }
    Stream(0);
  }

  // Keeps one GetMessages stream open, re-opened with back-off.
  void Stream(int n) {
    // The back-off resets to 100 ms when the stream delivered a message or stayed open for more
    // than 10 seconds. Streams that close at once keep doubling the wait.
    milliseconds delay = kFirstRetry;
    while (!exit_.Requested()) {
      const auto opened = std::chrono::steady_clock::now();
      bool received = false;
      grpc::Status status = ReadMessages(n, &received);
      // Once an exit is requested, a closing stream produces no events.
      if (exit_.Requested()) return;
      if (received || std::chrono::steady_clock::now() - opened > std::chrono::seconds(10)) {
        delay = kFirstRetry;
      }
      Event("stream-closed", {{"code", std::to_string(status.error_code())},
                              {"error", status.error_message()},
                              {"stream", std::to_string(n)}});
      Event("stream-retry", {{"delay", base::FormatDuration(delay)}});
      // Sleep returns false when an exit is requested during the wait.
      if (!exit_.Sleep(delay)) return;
      delay = std::min(delay * 2, kMaxRetry);
    }
  }

  void GetZoltParams() {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    // With wait_for_ready, the call waits for the channel to connect instead of failing at once
    // while the agent starts; the deadline still bounds it.
    ctx.set_wait_for_ready(true);
    pb::GetZoltParamsResponse resp;
    grpc::Status status = Call(ctx, [&] { return stub_->GetZoltParams(&ctx, {}, &resp); });
    if (!status.ok()) {
      Event("zolt-params-failed", {{"error", status.error_message()}});
      return;
    }
    Event("zolt-params", {{"client_id", resp.orvix_client_id()},
                          {"entity_id", resp.entity_id()},
                          {"base_url", resp.zolt_base_url()}});
  }

  void SyncConfiguration() {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    ctx.set_wait_for_ready(true);
    pb::SyncConfigurationRequest req;
    std::vector<std::string> keys;
    grpc::Status status = Call(ctx, [&] {
      auto reader = stub_->SyncConfiguration(&ctx, req);
      pb::SyncConfigurationResponse record;
      while (reader->Read(&record)) keys.push_back(record.key() + "=" + record.payload());
      return reader->Finish();
    });
    if (!status.ok()) {
      Event("configuration-failed", {{"error", status.error_message()}});
      return;
    }
    auto meta = [&](const char* key) {
      // The server's initial metadata is read after the stream has finished; a missing key gives
      // an empty value.
      auto& md = ctx.GetServerInitialMetadata();
      auto it = md.find(key);
      return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
    };
    std::string records;
    // The records joined by commas, such as "a=1,b=2".
    for (const auto& k : keys) records += (records.empty() ? "" : ",") + k;
    Event("configuration", {{"records", std::to_string(keys.size())},
                            {"revision", meta(vellum::kConfigRevision)},
                            {"full", meta(vellum::kConfigFull)},
                            {"keys", records}});
  }

  grpc::Status ReadMessages(int n, bool* received) {
    grpc::ClientContext ctx;
    // No deadline is set, so the stream stays open until the server ends it or the call is
    // cancelled.
    ctx.set_wait_for_ready(true);
    return Call(ctx, [&] {
      auto reader = stub_->GetMessages(&ctx, {});
      // Emitted once the call object exists, before anything has been read, so it does not show
      // that the stream is connected.
      Event("stream-open", {{"stream", std::to_string(n)}});
      if (!read_delay_) {
        // Keeps the stream open without ever reading from it.
        Event("not-reading", {{"stream", std::to_string(n)}});
        // Blocks until an exit is requested, then cancels the call so that Finish returns.
        exit_.Wait(std::nullopt);
        ctx.TryCancel();
        return reader->Finish();
      }
      pb::GetMessagesResponse resp;
      while (true) {
        // The delay comes before every read. An exit requested during the delay ends the loop
        // without reading, and a zero delay reads at once.
        if (read_delay_->count() > 0 && !exit_.Sleep(*read_delay_)) break;
        if (!reader->Read(&resp)) break;
        *received = true;
        auto msg = vellum::TranslateMsgToVellum(resp.message());
        if (!msg) {
          // A message the agent would never send: said, then skipped.
          Event("message-refused", {{"stream", std::to_string(n)}, {"error", msg.error().Text()}});
          continue;
        }
        Handle(n, *msg);
      }
      return reader->Finish();
    });
  }

  void Handle(int n, const vellum::VellumMessage& msg) {
    // When it arrived (Unix microseconds), for latency measured from outside.
    const auto at_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string type = msg.Headers.GetValue(vellum::kContentType).value_or("");
    Event("message",
          {{"content_type", type},
           {"bytes", std::to_string(msg.Message.size())},
           {"from", msg.Headers.GetValue(vellum::kPluginID).value_or("")},
           {"from_instance", msg.Headers.GetValue(vellum::kPluginInstanceID).value_or("")},
           {"topic", msg.Headers.GetValue(vellum::kDestinationTopicID).value_or("")},
           {"stream", std::to_string(n)},
           {"at_us", std::to_string(at_us)}});
    // The health answer is sent on this stream's thread, so no further messages are read from this
    // stream until it is done.
    if (type == vellum::kHealthCheckRequest) {
      AnswerHealthCheck();
    } else if (type == vellum::kPluginShutdownRequest) {
      EndUnlessIgnored(exit_, "shutdown-request", o_.ignore_shutdown);
    }
  }

  // One SendMessage call; its outcome as an event.
  void Send(const std::string& event, vellum::VellumHeaders headers, const std::string& payload) {
    // The outcome is reported as the given event name on success, or as that name followed by
    // "-failed".
    const pb::SendMessageRequest req = SendRequest(std::move(headers), payload);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::SendMessageResponse resp;
    grpc::Status status = Call(ctx, [&] { return stub_->SendMessage(&ctx, req, &resp); });
    if (!status.ok()) {
      Event(event + "-failed",
            {{"code", std::to_string(status.error_code())}, {"error", status.error_message()}});
      return;
    }
    Event(event, {});
  }

  // Answered on the stream's thread; the agent waits for nothing else meanwhile.
  void AnswerHealthCheck() {
    // Set when -health-status is "never".
    if (!health_) {
      Event("health-unanswered");
      return;
    }
    quorvane::orvixclient::messages::HealthCheckResponse answer;
    answer.set_status_code(*health_);
    answer.set_status_message(o_.health_message);
    // Seconds since the Unix epoch.
    answer.set_update_time_unix(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    vellum::VellumHeaders headers;
    sluice::AppendDefaultHeaders(headers, vellum::kHealthCheckResponse);
    const pb::SendMessageRequest req = SendRequest(std::move(headers), answer.SerializeAsString());
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::SendMessageResponse resp;
    // The stub is called directly rather than through Call. So this call is not registered, the
    // destructor cannot cancel it, and it carries no claimed identity in its call metadata. Only
    // the message headers carry it.
    grpc::Status status = stub_->SendMessage(&ctx, req, &resp);
    if (!status.ok()) {
      Event("health-answer-failed", {{"error", status.error_message()}});
      return;
    }
    Event("health-answered", {{"status", CodeName(*health_)}});
  }

  // The messages of --send-file, --send-to and --send-topic.
  void SendLoop() {
    auto every = base::ParseDuration(o_.send_every);
    const milliseconds pause =
        every ? std::chrono::duration_cast<milliseconds>(*every) : milliseconds(1000);
    const std::string payload =
        o_.send_size > 0 ? std::string(static_cast<size_t>(o_.send_size), 'x') : o_.send_payload;
    // A count of zero or less sends until exit. Each round sends one message to every destination
    // that is set.
    for (int i = 0; o_.send_count <= 0 || i < o_.send_count; ++i) {
      // The pause comes between rounds, not before the first one.
      if (i > 0 && !exit_.Sleep(pause)) return;
      if (exit_.Requested()) return;
      if (!o_.send_file.empty()) {
        vellum::VellumHeaders h;
        sluice::AppendDefaultHeaders(h, o_.send_type);
        h.AppendValue(vellum::kContentPath, o_.send_file);
        // The file is named in the kContentPath header; the payload is left empty.
        Send("sent-file", std::move(h), "");
      }
      if (!o_.send_to.empty()) {
        auto [plugin, instance] = SplitID(o_.send_to);
        vellum::VellumHeaders h;
        sluice::AppendDefaultHeaders(h, o_.send_type);
        h.AppendValue(vellum::kMessageDestination, vellum::kDestinationLocalPlugin);
        h.AppendValue(vellum::kDestinationPluginID, plugin);
        // Without an instance, only the destination plugin is named.
        if (!instance.empty()) h.AppendValue(vellum::kDestinationPluginInstanceID, instance);
        Send("sent-to-plugin", std::move(h), payload);
      }
      if (!o_.send_topic.empty()) {
        vellum::VellumHeaders h;
        sluice::AppendDefaultHeaders(h, o_.send_type);
        h.AppendValue(vellum::kMessageDestination, vellum::kDestinationLocalPluginBroadcast);
        h.AppendValue(vellum::kDestinationTopicID, o_.send_topic);
        Send("sent-to-topic", std::move(h), payload);
      }
    }
  }

  const Options& o_;
  Exit& exit_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::PluginsService::Stub> stub_;
  std::optional<HealthCode> health_;
  std::optional<milliseconds> read_delay_;  // nullopt: never read
  std::mutex mu_;
  bool stopping_ = false;
  std::set<grpc::ClientContext*> calls_;
  std::vector<std::thread> threads_;  // threads_[0] runs the rest; started under mu_
};

int Main(int argc, char** argv) {
  // Every flag error produces a bad-flags event and exit status 2.
  auto options = LoadOptions(argc, argv);
  if (!options) {
    Event("bad-flags", {{"error", options.error().Text()}});
    return 2;
  }
  const Options& o = *options;
  // Errors from parsing -health-status are reported only after -exit-after is checked, so when
  // both are invalid the -exit-after error is the one shown.
  auto health = ParseHealthStatus(o.health_status);
  std::optional<std::chrono::steady_clock::time_point> exit_at;
  if (!o.exit_after.empty()) {
    auto d = base::ParseDuration(o.exit_after);
    if (!d) {
      Event("bad-flags", {{"error", d.error().Text()}});
      return 2;
    }
    // The deadline is measured from here, before the certificate handover, so handover time counts
    // against -exit-after.
    exit_at = std::chrono::steady_clock::now() + *d;
  }
  if (!health) {
    Event("bad-flags", {{"error", health.error().Text()}});
    return 2;
  }
  // By default, messages are read as soon as they arrive.
  std::optional<milliseconds> read_delay = milliseconds(0);
  if (o.read_delay == "never") {
    read_delay.reset();
  } else if (!o.read_delay.empty()) {
    auto d = base::ParseDuration(o.read_delay);
    if (!d || d->count() < 0) {
      Event("bad-flags", {{"error", "invalid -read-delay " + base::Quote(o.read_delay)}});
      return 2;
    }
    read_delay = std::chrono::duration_cast<milliseconds>(*d);
  }
  if (o.streams < 1) {
    Event("bad-flags", {{"error", "-streams must be at least 1"}});
    return 2;
  }
  if (o.send_parallel < 1) {
    Event("bad-flags", {{"error", "-send-parallel must be at least 1"}});
    return 2;
  }
  // The start counter lives in the storage directory, so -crash-first cannot work without one.
  if (o.crash_first > 0 && o.storage_dir.empty()) {
    Event("bad-flags", {{"error", "-crash-first needs $PLUGIN_INSTANCE_STORAGE_DIR"}});
    return 2;
  }

  // With no storage directory this is 0.
  const int start = CountStart(o);
  Event("started", {{"pid", std::to_string(::getpid())}, {"start", std::to_string(start)}});
  // With -crash-first 2, starts 1 and 2 exit with -exit-code, and start 3 runs normally.
  if (o.crash_at_start || (o.crash_first > 0 && start <= o.crash_first)) {
    Event("crashing", {{"reason", o.crash_at_start ? "crash-at-start" : "crash-first"},
                       {"code", std::to_string(o.exit_code)}});
    return o.exit_code;
  }
  // Spawning happens before SIGTERM and SIGINT are blocked, so the children do not inherit the
  // blocked mask.
  if (auto s = Spawn(o.spawn, o.ignore_sigterm); !s) {
    Event("spawn-failed", {{"error", s.error().Text()}});
    return 2;
  }
  std::vector<char> ballast;
  if (o.memory_mib > 0) {
    // Shifting by 20 turns MiB into bytes.
    ballast.resize(static_cast<size_t>(o.memory_mib) << 20);
    // Writing one byte in each 4096-byte step makes every page of the ballast resident, not merely
    // reserved.
    for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
    Event("memory", {{"mib", std::to_string(o.memory_mib)}});
  }

  // Termination signals arrive on a descriptor, also on the threads gRPC starts later.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The blocked SIGTERM and SIGINT are read from this descriptor by the Watcher.
  core::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  Exit exit;

  std::optional<plugincert::CertificateData> certs;
  // With -close-stdin no certificates are read, so no client is created. Only a signal or
  // -exit-after can end the process then.
  if (o.close_stdin) {
    ::close(STDIN_FILENO);
    Event("stdin-closed");
  } else {
    // The handover is bounded by kHandOverTimeout; the context is cancelled right after the read
    // to release it.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), plugincert::kHandOverTimeout);
    auto read = plugincert::ReadCertificateData(ctx, STDIN_FILENO);
    cancel();
    if (!read) {
      Event("certificates-failed", {{"error", read.error().Text()}});
      return 1;
    }
    certs = std::move(*read);
    // The plugin and instance identifiers come from the leaf certificate's common name and serial
    // number. They are empty if the PEM does not parse.
    auto leaf = plugincert::Certificate::FromPem(certs->client_public);
    Event("certificates",
          {{"plugin_id", leaf ? leaf->Info().subject.common_name : std::string()},
           {"instance_id", leaf ? leaf->Info().subject.serial_number : std::string()}});
  }

  // Declared before the client, so the watcher outlives it and is destroyed last.
  Watcher watcher(o, exit, !o.close_stdin, signal_fd.get());
  std::optional<Client> client;
  if (certs) {
    grpc::ChannelArguments args;
    // Reconnection attempts to the agent back off from 200 ms up to 2 s.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    auto channel = plugincert::DialAgent(*certs, o.port, args);
    if (!channel) {
      Event("credentials-failed", {{"error", channel.error().Text()}});
      return 1;
    }
    // A health status that does not parse has already caused a return above, so *health holds a
    // value here.
    client.emplace(o, exit, std::move(*channel), *health, read_delay);
  }
  // Blocks until a signal, end of stdin, a shutdown request or the -exit-after deadline.
  std::optional<int> code = exit.Wait(exit_at);
  if (!code) {
    Event("exit-after", {{"after", o.exit_after}});
    // If another request arrived just before, that one wins and its code is returned.
    exit.Request(o.exit_code, "exit-after");
    code = exit.Wait(std::nullopt);
  }
  // Destroying the client cancels its calls and joins its threads before the final event, so no
  // client event follows "exiting".
  client.reset();
  Event("exiting", {{"code", std::to_string(*code)}, {"reason", exit.reason()}});
  return *code;
}

}  // namespace
}  // namespace orvix::sampleplugin

int main(int argc, char** argv) { return orvix::sampleplugin::Main(argc, argv); }
