// orvix-tuf-client: the agent's repository client on the command line, speaking the usual
// client protocol of repository conformance suites:
//
//   orvix-tuf-client --metadata-dir D init ROOT
//   orvix-tuf-client --metadata-dir D --metadata-url U refresh
//   orvix-tuf-client --metadata-dir D --metadata-url U --target-name T [--target-name T2 ...]
//                    --target-base-url B --target-dir O download
//
// D holds the trusted metadata under unversioned names ("root.json", "timestamp.json" ...);
// what it holds is used again while the repository's newer documents still name it. Several
// --target-name are downloaded in order after one refresh, stopping at the first failure; a
// download lands in O under the target name percent-encoded ("a/b.txt" becomes "a%2Fb.txt"),
// and a file already there with the signed length and hashes is not fetched again. Exit code 0
// on success, 1 on any failure (the reason on standard error). Time is read through libc, so
// tests may fake it.
//
// Stall detection (optional): --connect-timeout D (default 30s) and
// --low-speed-window D (default 30s; a transfer under 1 KiB/s for that long fails).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "base/strings.h"
#include "core/files.h"
#include "http/client.h"
#include "tuf/store.h"
#include "tuf/updater.h"

namespace {

using orvix::base::Error;
using orvix::base::Result;
using orvix::base::Status;

// Wall-clock time from time(2), the call time-faking libraries intercept.
class LibcClock : public orvix::base::Clock {
 public:
  orvix::base::SysTime Now() const override {
    return std::chrono::system_clock::from_time_t(::time(nullptr));
  }
  orvix::base::SteadyTime SteadyNow() const override {
    return orvix::base::SystemClock().SteadyNow();
  }
  bool SleepFor(orvix::base::Duration d, std::stop_token st) override {
    return orvix::base::SystemClock().SleepFor(d, st);
  }
  std::unique_ptr<orvix::base::Timer> AfterFunc(orvix::base::Duration d,
                                                std::function<void()> fn) override {
    return orvix::base::SystemClock().AfterFunc(d, std::move(fn));
  }
};

constexpr char kUsage[] =
    "usage: orvix-tuf-client --metadata-dir D init ROOT\n"
    "       orvix-tuf-client --metadata-dir D --metadata-url U refresh\n"
    "       orvix-tuf-client --metadata-dir D --metadata-url U --target-name T\n"
    "                        [--target-name T2 ...] --target-base-url B --target-dir O download\n"
    "options: --connect-timeout D, --low-speed-window D (durations such as 30s, 500ms)\n";

struct Args {
  // Every value of each flag, in command-line order.
  std::map<std::string, std::vector<std::string>> flags;
  std::vector<std::string> positional;

  // The last value given.
  std::string Flag(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? "" : it->second.back();
  }
  std::vector<std::string> Values(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? std::vector<std::string>{} : it->second;
  }
};

Result<Args> ParseArgs(int argc, char** argv) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    if (auto eq = name.find('='); eq != std::string::npos) {
      out.flags[name.substr(0, eq)].push_back(name.substr(eq + 1));
      continue;
    }
    if (i + 1 >= argc) return Error("flag needs a value: " + a);
    out.flags[name].push_back(argv[++i]);
  }
  return out;
}

Status Require(const Args& args, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (args.Flag(n).empty()) return Error(std::string("missing --") + n);
  }
  return {};
}

Status Init(const Args& args) {
  ORVIX_RETURN_IF_ERROR(Require(args, {"metadata-dir"}));
  if (args.positional.size() != 2) return Error("init needs the trusted root file");
  ORVIX_ASSIGN_OR_RETURN(std::string root, orvix::core::ReadFile(args.positional[1]));
  // The trusted root must at least be a root document before it is trusted.
  if (auto parsed = orvix::tuf::ParseRootMetadata(root); !parsed) return parsed.error();
  std::error_code ec;
  std::filesystem::create_directories(args.Flag("metadata-dir"), ec);
  if (ec) return Error("create " + args.Flag("metadata-dir") + ": " + ec.message());
  orvix::tuf::DirectoryStore store(args.Flag("metadata-dir"));
  return store.Save(orvix::tuf::kRoot, root);
}

// A file already holding exactly the signed content.
bool AlreadyThere(const std::string& path, const orvix::tuf::TargetFile& target) {
  auto sha256 = target.hashes.find("sha256");
  if (sha256 == target.hashes.end()) return false;
  auto digest = orvix::core::Sha256OfFile(path);
  return digest && digest->size == target.length && digest->sha256 == sha256->second;
}

// A duration option, or `fallback` when it is not given.
Result<orvix::base::Duration> DurationFlag(const Args& args, const std::string& name,
                                           orvix::base::Duration fallback) {
  const std::string text = args.Flag(name);
  if (text.empty()) return fallback;
  auto d = orvix::base::ParseDuration(text);
  if (!d || *d <= orvix::base::Duration::zero()) {
    return Error("--" + name + ": not a positive duration: " + text);
  }
  return std::chrono::duration_cast<orvix::base::Duration>(*d);
}

Status Download(orvix::tuf::Updater& updater, const orvix::base::Context& ctx,
                const std::string& name, const std::string& dir) {
  ORVIX_ASSIGN_OR_RETURN(auto target, updater.GetTargetInfo(ctx, name));
  if (!target) return Error("target not found: " + name);
  const std::string path = (std::filesystem::path(dir) / orvix::tuf::EscapeRoleName(name)).string();
  if (AlreadyThere(path, *target)) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("create " + dir + ": " + ec.message());
  return updater.DownloadTargetToFile(ctx, *target, path);
}

Status RefreshOrDownload(const Args& args, bool download) {
  ORVIX_RETURN_IF_ERROR(Require(args, {"metadata-dir", "metadata-url"}));
  if (download) {
    ORVIX_RETURN_IF_ERROR(Require(args, {"target-name", "target-base-url", "target-dir"}));
  }
  orvix::tuf::Limits limits;
  ORVIX_ASSIGN_OR_RETURN(limits.connect_timeout,
                         DurationFlag(args, "connect-timeout", limits.connect_timeout));
  ORVIX_ASSIGN_OR_RETURN(limits.low_speed_window,
                         DurationFlag(args, "low-speed-window", limits.low_speed_window));
  static LibcClock clock;
  auto client = orvix::http::NewCurlClient();
  orvix::tuf::DirectoryStore store(args.Flag("metadata-dir"));
  ORVIX_ASSIGN_OR_RETURN(auto updater, orvix::tuf::Updater::Create({
                                           .metadata_base_url = args.Flag("metadata-url"),
                                           .targets_base_url = args.Flag("target-base-url"),
                                           .client = client.get(),
                                           .clock = &clock,
                                           .store = &store,
                                           .limits = limits,
                                       }));
  auto ctx = orvix::base::Context::Background();
  ORVIX_RETURN_IF_ERROR(updater->Refresh(ctx));
  if (!download) return {};
  // One updater for all: each delegated role it loads stays tied to the path that trusted it.
  for (const std::string& name : args.Values("target-name")) {
    ORVIX_RETURN_IF_ERROR(Download(*updater, ctx, name, args.Flag("target-dir")));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  Status result;
  if (!args) {
    result = args.error();
  } else if (args->positional.empty()) {
    result = Error("missing command");
  } else if (args->positional[0] == "init") {
    result = Init(*args);
  } else if (args->positional[0] == "refresh" && args->positional.size() == 1) {
    result = RefreshOrDownload(*args, false);
  } else if (args->positional[0] == "download" && args->positional.size() == 1) {
    result = RefreshOrDownload(*args, true);
  } else {
    result = Error("unknown command: " + args->positional[0]);
  }
  if (!result) {
    std::cerr << "orvix-tuf-client: " << result.error().Text() << "\n";
    if (!args || args->positional.empty()) std::cerr << kUsage;
    return 1;
  }
  return 0;
}
