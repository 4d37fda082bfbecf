// Plugin deployment, with its own main; each figure is printed beside its goal.
//
// 1. One deployment pass of a package published in orvix-devcloud's signed repository, run by
//    the real deployment service in this process: plan (metadata refresh, manifest fetch and
//    checks), download with verification, unpack, record (the installed manifest). The package
//    is a zip of incompressible bytes, deflated as the packaging tools do. Against a plain HTTP
//    download of the same package into a file, in the same run, alternating, median of each.
//    Goal: pass / plain download <= 3.0. The breakdown comes from the times at which the pass
//    logs reaching each step.
// 2. Planning one pass of 200 desired plugins, each needing 2 of 40 shared libraries, half of
//    them installed at an older version, 20 installed plugins no longer desired, from an
//    in-memory repository, with an empty W/temp as after a start. Goal: median < 10 ms. Printed
//    in three parts, each measured alone: the YAML decoding of the manifests fetched (split
//    into yaml-cpp's Load, with its bare parser beside it, and our checks and reading), the
//    writing of their temporary manifests, and the planning proper (the rest).
//
//   deploy_bench [--size-mib=50] [--rounds=5] [--plan-rounds=15] [--only=pass|plan]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "background.h"
#include "compression/test_zip.h"
#include "core/atomic_file.h"
#include "core/command.h"
#include "core/directories.h"
#include "core/fd.h"
#include "core/files.h"
#include "deploy/installed.h"
#include "deploy/planner.h"
#include "deploy/service.h"
#include "deploy/test_support.h"
#include "http/client.h"
#include "log/logger.h"
#include "manifest/manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvix::deploy::DeploymentStatus;

constexpr char kPlugin[] = "acme.bench";
constexpr char kVersion[] = "1.0.0";
const orvix::manifest::Attributes kHost = {
    {"os", "linux"}, {"arch", "amd64"}, {"pkgmgr", "dpkg"}, {"service-manager", "systemd"}};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User plus system CPU time of this process (all its threads) so far, in milliseconds.
double CpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

orvix::base::ComponentID ID(const std::string& s) { return *orvix::base::ComponentID::Parse(s); }

bool Run(const std::vector<std::string>& args) {
  orvix::core::Command cmd(ORVIX_DEVCLOUD_BIN, args);
  cmd.set_stdout_handler([](std::string_view) {});
  cmd.set_stderr_handler([](std::string_view line) {
    std::fprintf(stderr, "orvix-devcloud: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  auto p = cmd.Start();
  if (!p) return false;
  auto s = (*p)->Wait();
  return s && s->Success();
}

// A manifest as plugins publish them: one download, one unzip, one starter.
std::string ManifestYAML(const std::string& id, const std::string& version,
                         const std::vector<std::string>& deps) {
  std::string text = "schema-version: \"1\"\nid: " + id + "\nversion: " + version +
                     "\nprofiles:\n  - name: linux\n    constraints:\n      os: [linux]\n";
  if (!deps.empty()) {
    text += "    dependencies:\n";
    for (const std::string& d : deps) text += "      - id: " + d + "\n        version: \"*\"\n";
  }
  return text + "    preinstallation:\n      - download:\n          target: $TEMP_DIR/pkg.zip\n" +
         "          artifact: " + id + "/" + version +
         "/pkg.zip\n"
         "    installation:\n      - unzip:\n          zip: $TEMP_DIR/pkg.zip\n"
         "          dir: $PLUGIN_DIR\n"
         "    starters:\n      - executable:\n          exe: $PLUGIN_DIR/plugin\n"
         "          args: [--port, $PLUGIN_SVC_PORT]\n"
         "          env: [PLUGIN_INSTANCE_STORAGE_DIR=$PLUGIN_INSTANCE_STORAGE_DIR]\n"
         "          certificates: stdio\n          watchdogs: [process, health]\n";
}

// The logger of the measured pass: keeps when each message was written and nothing else.
class Timeline : public orvix::log::Writer, public orvix::log::Formatter {
 public:
  std::string Format(const orvix::log::Record& record) const override {
    return std::string(record.message);
  }
  orvix::base::Status Write(std::string_view message) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    times_.try_emplace(std::string(message), now);
    return {};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    times_.clear();
  }
  // When the message was first written; nullopt when it was not.
  std::optional<Clock::time_point> At(const std::string& message) const {
    std::lock_guard lock(mu_);
    auto it = times_.find(message);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> times_;
};

// One deployment pass of a large package against a plain download of it.
int PassBench(const std::string& dir, int size_mib, int rounds) {
  const std::string in = dir + "/in/" + kPlugin + "/" + kVersion;
  fs::create_directories(in);
  {
    std::string data(static_cast<size_t>(size_mib) << 20, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t w = rng();
      std::memcpy(data.data() + i, &w, 8);
    }
    orvix::compression::testing::RawEntry binary =
        orvix::compression::testing::File("plugin", std::move(data), 0755);
    binary.deflate = true;
    orvix::compression::testing::WriteZip(in + "/pkg.zip", {binary});
  }
  if (!orvix::core::WriteFileAtomic(in + "/manifest.yaml", ManifestYAML(kPlugin, kVersion, {}),
                                    0644)) {
    return 1;
  }
  if (!Run({"tuf", "publish", "-in", dir + "/in", "-out", dir + "/repo", "-keys", dir + "/keys"})) {
    std::fprintf(stderr, "deploy_bench: publishing failed\n");
    return 1;
  }
  const auto root = orvix::core::ReadFile(dir + "/keys/root.json");
  const auto digest = orvix::core::Sha256OfFile(in + "/pkg.zip");
  if (!root || !digest) return 1;
  const double zip_mib = static_cast<double>(fs::file_size(in + "/pkg.zip")) / (1 << 20);

  orvix::bench::Background cloud;
  if (!cloud.Start(ORVIX_DEVCLOUD_BIN,
                   {"-access-token", "deploy-bench", "-tuf-repo", dir + "/repo"},
                   orvix::bench::EnvironmentWithoutOrvixSettings())) {
    return 1;
  }
  const std::string base = orvix::bench::DevCloudTufBase(cloud, "deploy_bench");
  if (base.empty()) return 1;
  auto client = orvix::http::NewCurlClient({.proxy = ""});
  auto ctx = orvix::base::Context::Background();
  auto downloader =
      orvix::tuf::NewDownloader(ctx, client.get(), std::chrono::minutes(10), base, *root);
  if (!downloader) {
    std::fprintf(stderr, "deploy_bench: %s\n", downloader.error().Text().c_str());
    return 1;
  }
  const std::string plain_url =
      base + "/targets/" + kPlugin + "/" + kVersion + "/" + digest->sha256 + ".pkg.zip";

  auto timeline = std::make_shared<Timeline>();
  auto pass_logger =
      std::make_shared<orvix::log::StructuredLogger>(timeline, timeline, orvix::log::Level::kDebug);
  auto quiet = orvix::log::Logger();

  std::vector<double> plain_ms, pass_ms, plan_ms, download_ms, unpack_ms, record_ms;
  std::vector<double> plain_cpu, pass_cpu;
  auto plain = [&]() -> bool {
    const std::string target = dir + "/plain.zip";
    orvix::core::UniqueFd fd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    orvix::http::Request req{.url = plain_url};
    req.body_sink = [&fd](std::string_view chunk) -> orvix::base::Status {
      if (::write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        return orvix::base::Error("short write");
      }
      return {};
    };
    const auto t0 = Clock::now();
    const double c0 = CpuMs();
    auto res = client->Do(ctx, req);
    fd.Reset();
    plain_ms.push_back(Ms(Clock::now() - t0));
    plain_cpu.push_back(CpuMs() - c0);
    fs::remove(target);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "deploy_bench: plain download failed\n");
      return false;
    }
    return true;
  };
  auto pass = [&](int round) -> bool {
    const std::string scratch = dir + "/pass-" + std::to_string(round);
    orvix::deploy::testing::WorkDir wd;
    if (!wd.Init(scratch, dir)) return false;
    orvix::deploy::testing::RecordingNotifier notifier;
    orvix::deploy::testing::RecordingStopper stopper;
    orvix::deploy::Service svc({.ctx = wd.ctx,
                                .paths = *wd.paths,
                                .downloader = downloader->get(),
                                .stopper = &stopper,
                                .notifier = &notifier,
                                .program_dir = dir,
                                .attributes = [] { return kHost; }});
    orvix::deploy::PluginsDependencies dependencies;
    timeline->Clear();
    ::sync();
    orvix::log::SetLogger([pass_logger] { return pass_logger; });
    const auto t0 = Clock::now();
    const double c0 = CpuMs();
    svc.DeployPlugins({}, dependencies, {{.ID = ID(kPlugin), .Version = "*"}}, true);
    const auto t1 = Clock::now();
    const double cpu = CpuMs() - c0;
    orvix::log::SetLogger([quiet] { return quiet; });
    svc.Close();
    wd.cancel();

    const auto notices = notifier.Notices();
    const bool installed =
        !notices.empty() && notices.back().status == DeploymentStatus::kUpToDate &&
        notices.back().text == "Component installed" &&
        fs::file_size(wd.w + "/plugins/" + kPlugin + "/" + kVersion + "/plugin") ==
            static_cast<uintmax_t>(size_mib) << 20;
    const auto planned = timeline->At("Deploying components");
    const auto installing = timeline->At("Installing component");
    const auto unzipped = timeline->At("Unzipped files");
    const auto recording = timeline->At("Installing new component manifest");
    const auto recorded = timeline->At("Component installed");
    fs::remove_all(scratch);
    if (!installed || !planned || !installing || !unzipped || !recording || !recorded) {
      std::fprintf(stderr, "deploy_bench: the pass did not install the package\n");
      return false;
    }
    pass_ms.push_back(Ms(t1 - t0));
    pass_cpu.push_back(cpu);
    plan_ms.push_back(Ms(*planned - t0));
    download_ms.push_back(Ms(*installing - *planned));
    unpack_ms.push_back(Ms(*unzipped - *installing));
    record_ms.push_back(Ms(*recorded - *recording));
    return true;
  };
  // Alternating order, each after a sync, so that neither pays for the other's dirty pages.
  for (int r = 0; r < 2 * rounds; ++r) {
    const bool pass_turn = (r % 2 == 0) == (r / 2 % 2 == 0);
    if (!(pass_turn ? pass(r) : (::sync(), plain()))) return 1;
  }
  const double pass_median = Median(pass_ms), plain_median = Median(plain_ms);
  std::printf(
      "deployment pass of a %.1f MiB package from the signed repository: %.1f ms, plain HTTP "
      "download of it: %.1f ms (medians of %d); pass / plain = %.2f (goal <= 3.0)\n"
      "  plan %.1f ms, download+verify %.1f ms, unpack %.1f ms, record %.1f ms, "
      "the rest (stops, removals, clean-up) %.1f ms\n"
      "  CPU time of this process (the server's left out): pass %.1f ms, plain download %.1f ms, "
      "pass / plain = %.2f\n",
      zip_mib, pass_median, plain_median, rounds, pass_median / plain_median, Median(plan_ms),
      Median(download_ms), Median(unpack_ms), Median(record_ms),
      pass_median - Median(plan_ms) - Median(download_ms) - Median(unpack_ms) - Median(record_ms),
      Median(pass_cpu), Median(plain_cpu), Median(pass_cpu) / Median(plain_cpu));
  return 0;
}

// Takes a document's parse events and drops them: what yaml-cpp costs before any node is built.
class NoEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Planning one pass of many plugins from an in-memory repository.
int PlanBench(const std::string& dir, int rounds) {
  constexpr int kPlugins = 200, kLibraries = 40, kRetired = 20;
  auto numbered = [](const char* prefix, int i) {
    char id[64];
    std::snprintf(id, sizeof id, "acme.%s%03d", prefix, i);
    return std::string(id);
  };
  auto plugin = [&](int i) { return numbered("plugin", i); };
  auto library = [&](int i) { return numbered("lib", i); };
  auto retired = [&](int i) { return numbered("retired", i); };
  auto libs_of = [&](int i) {
    return std::vector<std::string>{library(i % kLibraries), library((i + 1) % kLibraries)};
  };

  // The repository: every plugin at 1.0.0 and 2.0.0, every library at 1.0.0 and half of them
  // at 1.1.0 too.
  orvix::deploy::testing::FakeRepository repo;
  std::vector<std::string> newest;  // the manifests a pass fetches and plans
  for (int i = 0; i < kPlugins; ++i) {
    repo.AddManifest(plugin(i), "1.0.0", ManifestYAML(plugin(i), "1.0.0", libs_of(i)));
    newest.push_back(ManifestYAML(plugin(i), "2.0.0", libs_of(i)));
    repo.AddManifest(plugin(i), "2.0.0", newest.back());
  }
  for (int i = 0; i < kLibraries; ++i) {
    repo.AddManifest(library(i), "1.0.0", ManifestYAML(library(i), "1.0.0", {}));
    if (i % 2 == 0) {
      newest.push_back(ManifestYAML(library(i), "1.1.0", {}));
      repo.AddManifest(library(i), "1.1.0", newest.back());
    }
  }
  // Installed: every library and the first half of the plugins at 1.0.0, and plugins no longer
  // desired, which need libraries too.
  std::vector<orvix::deploy::InstalledManifest> store;
  auto install = [&](const std::string& id, const std::vector<std::string>& deps) {
    store.push_back(
        {.path = "", .manifest = *orvix::manifest::Parse(ManifestYAML(id, "1.0.0", deps))});
  };
  for (int i = 0; i < kLibraries; ++i) install(library(i), {});
  for (int i = 0; i < kPlugins / 2; ++i) install(plugin(i), libs_of(i));
  for (int i = 0; i < kRetired; ++i) install(retired(i), libs_of(i));
  const auto [installed, recorded] = orvix::deploy::InstalledPlugins(store, kHost);
  std::vector<orvix::config::DesiredPlugin> desired;
  for (int i = 0; i < kPlugins; ++i) desired.push_back({.ID = ID(plugin(i)), .Version = "*"});

  orvix::deploy::testing::WorkDir wd;
  if (!wd.Init(dir + "/plan", dir)) return 1;
  std::vector<double> plan_ms;
  orvix::deploy::PassPlan result;
  // Each round plans as the first pass after a start does: W/temp holds nothing (the agent
  // empties it at start). Deleting the previous round's files is left out of the timing: on a
  // file system mounted with online discard it costs milliseconds a file.
  const std::string temp = wd.paths->TempDir();
  auto empty_temp = [&temp] {
    for (const auto& e : fs::directory_iterator(temp)) fs::remove_all(e.path());
    ::sync();
  };
  for (int r = 0; r < rounds; ++r) {
    orvix::deploy::PluginsDependencies dependencies = recorded;
    empty_temp();
    const auto t0 = Clock::now();
    result =
        orvix::deploy::PlanPass({.downloader = &repo, .paths = &*wd.paths, .attributes = kHost},
                                installed, dependencies, desired, true);
    plan_ms.push_back(Ms(Clock::now() - t0));
  }
  const size_t want_removals = kPlugins / 2 + kRetired + kLibraries / 2;
  if (result.ordered.size() != newest.size() || result.removals.size() != want_removals) {
    std::fprintf(stderr, "deploy_bench: planned %zu components and %zu removals, not %zu and %zu\n",
                 result.ordered.size(), result.removals.size(), newest.size(), want_removals);
    return 1;
  }

  // The same work alone: decoding the manifests the pass planned (and, of that, yaml-cpp's own
  // share: its Load, building nodes, and its parser alone, handing out events), and writing
  // them out.
  std::vector<double> yaml_ms, load_ms, events_ms, write_ms, synced_ms;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (const std::string& m : newest) {
      if (!orvix::manifest::Parse(m)) return 1;
    }
    yaml_ms.push_back(Ms(Clock::now() - t0));
    std::vector<std::istringstream> texts(newest.begin(), newest.end());
    const auto tl = Clock::now();
    for (std::istringstream& in : texts) {
      if (!YAML::Load(in).IsMap()) return 1;
    }
    load_ms.push_back(Ms(Clock::now() - tl));
    std::vector<std::istringstream> again(newest.begin(), newest.end());
    const auto te = Clock::now();
    for (std::istringstream& in : again) {
      YAML::Parser parser(in);
      NoEvents events;
      if (!parser.HandleNextDocument(events)) return 1;
    }
    events_ms.push_back(Ms(Clock::now() - te));
    empty_temp();
    const auto t1 = Clock::now();
    for (const orvix::deploy::Planned& p : result.ordered) {
      if (!orvix::deploy::StoreManifestForInstallation(*wd.paths, p)) return 1;
    }
    write_ms.push_back(Ms(Clock::now() - t1));
    empty_temp();
    const auto t2 = Clock::now();
    for (const orvix::deploy::Planned& p : result.ordered) {
      const std::string version = p.component.Version.String();
      if (!orvix::core::MakeDirAll(wd.paths->TempPluginDir(p.component.ID, version), 0760) ||
          !orvix::core::WriteFileAtomic(wd.paths->TempPluginManifest(p.component.ID, version),
                                        p.bytes, 0660)) {
        return 1;
      }
    }
    synced_ms.push_back(Ms(Clock::now() - t2));
  }
  const double plan = Median(plan_ms), yaml = Median(yaml_ms), writes = Median(write_ms);
  const double load = Median(load_ms);
  std::printf(
      "planning %d desired plugins (2 libraries each, %d installed older, %d removals), %zu "
      "components planned, %zu removals: %.2f ms (median of %d; goal < 10), of which:\n"
      "  1. YAML decoding of the %zu manifests (manifest::Parse): %.2f ms = yaml-cpp's Load "
      "%.2f ms (its parser alone, events without nodes: %.2f ms) + our checks and reading "
      "%.2f ms\n"
      "  2. writing their temporary manifests: %.2f ms (each synced and renamed into place "
      "instead: %.2f ms)\n"
      "  3. planning proper (repository, versions, order, removals): %.2f ms\n",
      kPlugins, kPlugins / 2, kRetired, result.ordered.size(), result.removals.size(), plan, rounds,
      newest.size(), yaml, load, Median(events_ms), yaml - load, writes, Median(synced_ms),
      plan - yaml - writes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int size_mib = 50;
  int rounds = 5;
  int plan_rounds = 15;
  std::string only;  // "pass" or "plan": that benchmark alone
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--size-mib=", 0) == 0) size_mib = std::stoi(a.substr(11));
    if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    if (a.rfind("--plan-rounds=", 0) == 0) plan_rounds = std::stoi(a.substr(14));
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
  }
  orvix::log::Logger()->SetOutput(std::make_shared<orvix::log::DiscardWriter>());
  orvix::log::Logger()->SetLevel(orvix::log::Level::kError);
  char tmpl[] = "/tmp/orvix-deploy-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) return 1;
  const std::string dir = made;
  int status = only == "plan" ? 0 : PassBench(dir, size_mib, rounds);
  if (status == 0 && only != "pass") status = PlanBench(dir, plan_rounds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
