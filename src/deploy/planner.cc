/*
 * Builds one deployment pass's plan: which component versions to install, in what order, which
 * installed versions to remove and which components to stop. Planner downloads the latest manifest
 * for each desired plugin and, depth first, each dependency, judges it against the newest
 * installed version, the desired constraint and the update setting, and writes accepted manifests
 * to a temporary directory while recording their dependencies in the shared PluginsDependencies.
 * PlanPass then offers installed dependencies updates, drops unused ones, sorts dependencies
 * first, and derives removals and stops from the record as planning left it.
 */
#include "deploy/planner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/strings.h"
#include "core/directories.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "deploy/dirs.h"
#include "log/logger.h"

namespace orvix::deploy {
namespace {

constexpr mode_t kTempManifestDirMode = 0760;
constexpr mode_t kTempManifestMode = 0660;

std::vector<base::ComponentID> DependencyIDs(const std::vector<manifest::Dependency>& deps) {
  std::vector<base::ComponentID> out;
  out.reserve(deps.size());
  for (const auto& d : deps) out.push_back(d.ID);
  return out;
}

// The installed version satisfies the desired text, read as a constraint or as one version.
bool Satisfies(const semver::Version& v, const std::string& text) {
  // A constraint such as ">=1.2" is tried first; text that is not a valid constraint, or a
  // constraint the version misses, falls back to exact equality.
  if (auto c = semver::Constraint::Parse(text); c && c->Check(v)) return true;
  auto exact = semver::Version::Parse(text);
  return exact && *exact == v;
}

}  // namespace

const base::Error& ErrVersionAlreadyInstalled() {
  // A single static instance, so every caller gets the same error to test for with Is.
  static const base::Error kErr("version already installed");
  return kErr;
}

const base::Error& ErrPluginUpdatesDisabled() {
  static const base::Error kErr("plugin updates disabled");
  return kErr;
}

// Kahn's algorithm over edges from a dependant to each dependency; returns nullopt when a cycle
// leaves some node with incoming edges. Ties follow identifier order, since the starting queue
// comes from a sorted map. Example: {a: [b], b: [c]} gives a, b, c.
std::optional<std::vector<base::ComponentID>> TopologicalSort(
    const std::map<base::ComponentID, std::vector<base::ComponentID>>& graph) {
  std::map<base::ComponentID, int> incoming;
  for (const auto& [node, targets] : graph) {
    incoming.try_emplace(node, 0);
    for (const auto& t : targets) ++incoming[t];
  }
  std::deque<base::ComponentID> queue;
  for (const auto& [node, count] : incoming) {
    if (count == 0) queue.push_back(node);
  }
  std::vector<base::ComponentID> order;
  while (!queue.empty()) {
    base::ComponentID node = std::move(queue.front());
    queue.pop_front();
    order.push_back(node);
    auto edges = graph.find(node);
    if (edges == graph.end()) continue;
    for (const auto& t : edges->second) {
      if (--incoming[t] == 0) queue.push_back(t);
    }
  }
  // Nodes named only as targets count too, since incoming was created for them; any node left
  // unvisited sits on or behind a cycle.
  if (order.size() != incoming.size()) return std::nullopt;
  return order;
}

std::vector<Planned> SortByInstallationOrder(const Plan& plan) {
  std::map<base::ComponentID, std::vector<base::ComponentID>> graph;
  for (const auto& [id, p] : plan) {
    auto& edges = graph[id];
    for (const auto& d : p.component.Dependencies) {
      // Only edges between planned components shape the order; dependencies outside the plan are
      // left out of the graph.
      if (plan.contains(d.ID)) edges.push_back(d.ID);
    }
  }
  auto order = TopologicalSort(graph);
  if (!order) {
    log::Logger()
        ->WithError(base::Error("detected a dependency cycle"))
        .Error("Error sorting components");
    // On a cycle the whole pass installs nothing, since an empty list is returned.
    return {};
  }
  // The sort lists dependants first; filled from the back, dependencies come first.
  std::vector<Planned> sorted(order->size());
  // With order a, b, c (a depends on b, b on c), sorted becomes c, b, a.
  for (size_t i = 0; i < order->size(); ++i) sorted[order->size() - 1 - i] = plan.at((*order)[i]);
  return sorted;
}

// Every installed version of a component is removed unless some desired plugin, or a component
// reachable from it through the recorded dependencies, keeps it. A component is kept when nothing
// is planned for it, or when the planned version is not newer than one of its installed versions
// that satisfies the wanted text. Example: a 1.0 installed and a 1.1 planned puts a 1.0 among the
// removals; with nothing planned for a it stays.
ComponentsSlice GetToRemove(const ComponentsSlice& installed,
                            const std::vector<config::DesiredPlugin>& desired,
                            const PluginsDependencies::DependenciesMap& dependencies,
                            const Plan& plan) {
  std::map<base::ComponentID, std::vector<semver::Version>> versions;
  for (const Component& c : installed) versions[c.ID].push_back(c.Version);
  std::set<base::ComponentID> kept;
  for (const config::DesiredPlugin& d : desired) {
    std::vector<std::pair<base::ComponentID, std::string>> stack = {{d.ID, d.Version}};
    // The recorded maps come from installed manifests, which nobody checked for cycles.
    std::set<base::ComponentID> visited;
    while (!stack.empty()) {
      auto [id, text] = std::move(stack.back());
      stack.pop_back();
      // Visited is reset per desired plugin, so a cycle in the recorded maps ends the walk instead
      // of looping.
      if (!visited.insert(id).second) continue;
      // Once kept, a component is not re-examined for later desired plugins; keeping covers all
      // its installed versions.
      if (auto have = versions.find(id); have != versions.end() && !kept.contains(id)) {
        auto planned = plan.find(id);
        for (const semver::Version& v : have->second) {
          if (planned == plan.end() ||
              (!(planned->second.component.Version > v) && Satisfies(v, text))) {
            kept.insert(id);
            break;
          }
        }
      }
      if (auto deps = dependencies.find(id); deps != dependencies.end()) {
        // Dependencies carry no version of their own here, so they are walked with "*".
        for (const auto& dep : deps->second) stack.emplace_back(dep.ID, "*");
      }
    }
  }
  ComponentsSlice out;
  for (const Component& c : installed) {
    if (!kept.contains(c.ID)) out.push_back(c);
  }
  return out;
}

// Stops every planned component, every component with a removal, each dependency a planned
// component marks ForceStop, and every component that depends, directly or transitively, on a
// planned one.
std::set<base::ComponentID> GetToStop(const std::vector<Planned>& plan,
                                      const ComponentsSlice& removals,
                                      const PluginsDependencies::Maps& dependencies) {
  std::set<base::ComponentID> planned;
  for (const Planned& p : plan) planned.insert(p.component.ID);
  std::set<base::ComponentID> out = planned;
  for (const Component& r : removals) out.insert(r.ID);
  for (const auto& [dependant, deps] : dependencies.dependencies) {
    if (!planned.contains(dependant)) continue;
    for (const auto& d : deps) {
      if (d.ForceStop) out.insert(d.ID);
    }
  }
  std::set<base::ComponentID> visited;
  // The walk goes upward through the dependants map, so stopping a planned library also stops
  // everything built on it.
  std::vector<base::ComponentID> stack(planned.begin(), planned.end());
  while (!stack.empty()) {
    base::ComponentID id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    auto dependants = dependencies.dependants.find(id);
    if (dependants == dependencies.dependants.end()) continue;
    for (const auto& d : dependants->second) {
      out.insert(d);
      stack.push_back(d);
    }
  }
  return out;
}

// Unlike the planner's own check, more than one matching profile is accepted here: it is logged
// and the first is used.
base::Result<manifest::Profile> ResolveProfile(const Planned& planned,
                                               const manifest::Attributes& attributes) {
  std::vector<manifest::Profile> profiles = manifest::ResolveProfiles(planned.manifest, attributes);
  if (profiles.empty()) return base::Error("cannot resolve profile");
  if (profiles.size() > 1) {
    nlohmann::json attrs = attributes;
    log::Logger()
        ->WithField("component", planned.component.String())
        .WithField("os_attributes", attrs)
        .WithField("resolved_profile_count", profiles.size())
        .Warn("Multiple profiles resolved, using the first one");
  }
  return profiles.front();
}

Planner::Planner(PlannerEnv env, const ComponentsSlice& installed, PluginsDependencies* shared,
                 bool updates_enabled)
    : env_(std::move(env)), shared_(shared), updates_enabled_(updates_enabled) {
  // The newest installed version stands for its component, whatever order the store lists
  // them in.
  for (const Component& c : installed) {
    auto [it, inserted] = newest_.try_emplace(c.ID, c.Version);
    if (!inserted && it->second < c.Version) it->second = c.Version;
  }
}

void Planner::Notify(const base::ComponentID& id, DeploymentStatus status, std::string_view text) {
  if (env_.notifier != nullptr) env_.notifier->NotifyOne(id, status, text);
}

// Returns a reference into cache_, stable for the Planner's life, or into failed_, which the next
// failure overwrites, so callers must read it before fetching again.
const Planner::Fetched& Planner::DownloadManifest(const base::ComponentID& id) {
  if (auto hit = cache_.find(id); hit != cache_.end()) return hit->second;
  // Failures other than "already downloaded" are not kept: the next plugin needing the
  // component asks again.
  auto failed = [this](base::Error e) -> const Fetched& {
    failed_ = Fetched{.error = std::move(e)};
    return failed_;
  };
  std::optional<semver::Version> installed;
  if (auto it = newest_.find(id); it != newest_.end()) installed = it->second;
  auto bytes = env_.downloader->DownloadLatestManifest(id.str(), installed);
  if (!bytes) {
    if (bytes.error().Is(tuf::ErrManifestAlreadyDownloaded())) {
      // Kept in the cache: callers take this error as nothing newer than the installed version and
      // use newest_ instead.
      return cache_.emplace(id, Fetched{.error = bytes.error()}).first->second;
    }
    log::Logger()
        ->WithField("component_id", id.str())
        .WithError(bytes.error())
        .Warn("Failed to download new manifest from cluster");
    return failed(bytes.error());
  }
  auto parsed = manifest::Parse(*bytes);
  if (!parsed) {
    log::Logger()
        ->WithField("component_id", id.str())
        .WithError(parsed.error())
        .Warn("Failed to parse new manifest");
    return failed(parsed.error());
  }
  // The repository names the component by the target's path; the manifest must agree, or the
  // plan would install one component under another's name.
  if (!parsed->ID.empty() && parsed->ID != id) {
    base::Error e(
        base::Sprintf("manifest of %s names the component %s", id.str(), parsed->ID.str()));
    log::Logger()
        ->WithField("component_id", id.str())
        .WithError(e)
        .Warn("Failed to parse new manifest");
    return failed(e);
  }
  auto entry = log::Logger()
                   ->WithField("plugin-id", id.str())
                   .WithField("plugin-version", parsed->Version->String());
  for (const auto& [k, v] : env_.attributes) entry = entry.WithField("attr-" + k, v);
  entry.Debug("Resolving the manifest profile for this host");
  std::vector<manifest::Profile> profiles = manifest::ResolveProfiles(*parsed, env_.attributes);
  // Here exactly one profile must match; zero or several rejects the manifest.
  if (profiles.size() != 1) {
    entry.Error(profiles.empty() ? "Failed to resolve a matching profile"
                                 : "Too many matching profiles");
    return failed(base::Error("cannot resolve one matching profile"));
  }
  // The profile's dependencies become the component's, which drives both the dependency walk and
  // the install order.
  Planned planned{.component = {.ID = id,
                                .Version = *parsed->Version,
                                .Dependencies = profiles.front().Dependencies},
                  .bytes = std::move(bytes).value(),
                  .manifest = std::move(parsed).value()};
  log::Logger()
      ->WithField("component-info", planned.component.String())
      .Debug("Found matching manifest profile");
  return cache_.emplace(id, Fetched{.planned = std::move(planned)}).first->second;
}

base::Status Planner::ShouldBeInstalled(const base::ComponentID& id,
                                        const std::string& desired_version,
                                        const Component& fetched) {
  // The desired text must parse as a constraint here, even though GetToRemove's check also accepts
  // an exact version.
  auto constraint = semver::Constraint::Parse(desired_version);
  if (!constraint) {
    log::Logger()
        ->WithField("component_id", id.str())
        .WithField("downloaded_component_version", fetched.Version.String())
        .WithField("error", constraint.error().Text())
        .Warn("Failed to parse desired component version");
    return constraint.error();
  }
  auto installed = newest_.find(id);
  // Newest installed 1.2.0 against fetched 1.2.0 or 1.1.0 counts as installed and reports up to
  // date; only a strictly newer fetch goes on.
  if (installed != newest_.end() && !(installed->second < fetched.Version)) {
    log::Logger()
        ->WithField("component_id", id.str())
        .WithField("installed_version", installed->second.String())
        .Debug("Skipping component installation because it is already installed");
    Notify(id, DeploymentStatus::kUpToDate, "Skipping component installation");
    return ErrVersionAlreadyInstalled();
  }
  if (constraint->Check(fetched.Version)) {
    // Disabled updates block only upgrades; a component not installed at all is still planned.
    if (updates_enabled_ || installed == newest_.end()) return {};
    return ErrPluginUpdatesDisabled();
  }
  return base::Errorf(
      "component %s version %s from manifest does not satisfy desired version constraint %s",
      id.str(), fetched.Version.String(), desired_version);
}

void Planner::NotifyUpdateAvailable(const base::ComponentID& id, const semver::Version& available) {
  auto installed = newest_.find(id);
  log::Logger()
      ->WithField("installed_version",
                  installed != newest_.end() ? installed->second.String() : std::string())
      .WithField("available_version", available.String())
      .Debug("Component or dependency has an available update but update is disabled");
  // The agent component running in a container gets a distinct message.
  if (id == base::AgentComponentID() && env_.in_container) {
    Notify(id, DeploymentStatus::kUpdateAvailable, "Containers require manual auto-update");
  } else {
    Notify(id, DeploymentStatus::kUpdateAvailable, "Update is available but disabled");
  }
}

base::Status StoreManifestForInstallation(const config::PathsFromConfig& paths,
                                          const Planned& planned) {
  const std::string version = planned.component.Version.String();
  const std::string dir = paths.TempPluginDir(planned.component.ID, version);
  // Clearing first means a file left from an earlier pass cannot trip O_EXCL below.
  ORVIX_RETURN_IF_ERROR(RemoveDir(dir));
  ORVIX_RETURN_IF_ERROR(core::MakeDirAll(dir, kTempManifestDirMode));
  // A scratch copy in a directory made afresh: W/temp is rebuilt at every start and the
  // installed manifest is written from the bytes in memory, so neither a sync nor an atomic
  // rename is needed; with them, writing these files took most of the planning of a pass.
  const std::string path = paths.TempPluginManifest(planned.component.ID, version);
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symlink placed at the path.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kTempManifestMode));
  if (!fd) return base::Error::FromErrno(errno, "open " + path);
  // fchmod sets the mode exactly, since the mode given to open is reduced by the umask.
  if (::fchmod(fd.get(), kTempManifestMode) != 0) {
    return base::Error::FromErrno(errno, "chmod " + path);
  }
  for (std::string_view rest = planned.bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    // Writes may be partial or interrupted; the loop resumes from where the last write stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "write " + path);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Release hands the descriptor to close so its error is seen and UniqueFd does not close it
  // again.
  if (::close(fd.Release()) != 0) return base::Error::FromErrno(errno, "close " + path);
  return {};
}

// Walks the desired plugin and its dependencies depth first, planning each that should be
// installed; result changes only when the whole walk, the cycle check and every manifest write
// succeed.
base::Status Planner::ProcessDesiredComponent(const config::DesiredPlugin& desired, Plan& result) {
  std::vector<std::pair<base::ComponentID, std::string>> stack = {{desired.ID, desired.Version}};
  std::set<base::ComponentID> visited;
  std::map<base::ComponentID, std::vector<base::ComponentID>> adjacency;
  Plan planned;
  while (!stack.empty()) {
    auto [id, version] = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;

    const Fetched& fetched = DownloadManifest(id);
    // Nothing newer was found: the component is judged at its newest installed version, with no
    // dependencies to follow.
    const bool already = fetched.error && fetched.error->Is(tuf::ErrManifestAlreadyDownloaded());
    if (fetched.error && !already) {
      log::Logger()
          ->WithField("component_id", id.str())
          .WithError(*fetched.error)
          .Error("Failed to download latest manifest");
      Notify(id, DeploymentStatus::kUpdateCheckFailed, "Failed to download manifest");
      return *fetched.error;
    }
    const Component component =
        already ? Component{.ID = id, .Version = newest_.at(id)} : fetched.planned->component;

    base::Status judged = ShouldBeInstalled(id, version, component);
    const bool installed = !judged.ok() && judged.error().Is(ErrVersionAlreadyInstalled());
    const bool disabled = !judged.ok() && judged.error().Is(ErrPluginUpdatesDisabled());
    // Any judgement other than installed or disabled fails the whole desired plugin, not just this
    // component.
    if (!judged.ok() && !installed && !disabled) {
      log::Logger()
          ->WithField("component_id", id.str())
          .WithError(judged.error())
          .Error("Failed to install component and its dependencies");
      Notify(id, DeploymentStatus::kFailed, "Failed to process manifest");
      return judged.error();
    }

    adjacency[id] = DependencyIDs(component.Dependencies);
    for (const auto& dep : component.Dependencies) {
      // Components already planned by an earlier desired plugin are not fetched again.
      if (!visited.contains(dep.ID) && !result.contains(dep.ID)) stack.emplace_back(dep.ID, "*");
    }
    // A disabled update still had its dependencies walked above; it is only left out of the plan.
    if (disabled) {
      NotifyUpdateAvailable(id, component.Version);
      log::Logger()
          ->WithField("component_id", id.str())
          .Debug("Skipping component update because it is disabled");
    } else if (judged.ok()) {
      planned.insert_or_assign(id, *fetched.planned);
    }
  }
  // The cycle check covers components judged installed or disabled too, since all of them entered
  // adjacency.
  if (!TopologicalSort(adjacency)) return base::Error("detected a dependency cycle");

  for (const auto& [id, p] : planned) {
    if (auto s = StoreManifestForInstallation(*env_.paths, p); !s) {
      log::Logger()
          ->WithField("component_id", id.str())
          .WithError(s.error())
          .Error("Failed to save new manifest to disk");
      return s.error();
    }
    // Dependencies enter the shared record only for components whose manifest was written.
    shared_->UpdateDependencies(p.component.Dependencies, id);
    log::Logger()
        ->WithField("downloaded_component_version", p.component.String())
        .Debug("Successfully saved new manifest to disk");
  }
  // A component planned by an earlier desired plugin is replaced by this walk's entry.
  for (auto& [id, p] : planned) result.insert_or_assign(id, std::move(p));
  return {};
}

Plan Planner::DownloadManifests(const std::vector<config::DesiredPlugin>& desired) {
  Plan result;
  for (const config::DesiredPlugin& d : desired) {
    // One failing desired plugin is logged and skipped; the others still plan.
    if (auto s = ProcessDesiredComponent(d, result); !s) {
      log::Logger()
          ->WithField("desired_component", d.ID.str())
          .WithError(s.error())
          .Error(
              "Detected error during processing desired component or its dependencies, "
              "skipping");
    }
  }
  return result;
}

Plan Planner::EnsureInstalledDependenciesUpdate(Plan plan, const PluginsDependencies::Maps& before,
                                                const std::vector<config::DesiredPlugin>& desired) {
  // With updates disabled installed dependencies are left as they are and nothing is downloaded.
  if (!updates_enabled_) {
    log::Logger()->Debug("Skipping update of installed components or dependencies");
    return plan;
  }
  std::set<base::ComponentID> named;
  // Only components named as dependencies in the record from before planning are offered updates,
  // and only those not already in the plan.
  for (const auto& [id, deps] : before.dependencies) {
    for (const auto& d : deps) named.insert(d.ID);
  }
  for (const base::ComponentID& dep : named) {
    if (plan.contains(dep)) continue;
    const Fetched& fetched = DownloadManifest(dep);
    const bool already = fetched.error && fetched.error->Is(tuf::ErrManifestAlreadyDownloaded());
    if (fetched.error && !already) {
      log::Logger()
          ->WithField("component_id", dep.str())
          .WithError(*fetched.error)
          .Error("Failed to download new manifest");
      continue;
    }
    const Component component =
        already ? Component{.ID = dep, .Version = newest_.at(dep)} : fetched.planned->component;
    // An installed dependency is upgraded to any newer version, as "*" is its wanted text.
    base::Status judged = ShouldBeInstalled(dep, "*", component);
    if (judged.ok()) {
      shared_->UpdateDependencies(component.Dependencies, dep);
      if (auto s = StoreManifestForInstallation(*env_.paths, *fetched.planned); !s) {
        log::Logger()
            ->WithField("component_id", dep.str())
            .WithError(s.error())
            .Error("Failed to save dependency to disk");
      }
      log::Logger()
          ->WithField("downloaded_component_version", component.String())
          .Debug("Successfully saved new manifest to disk");
      plan.insert_or_assign(dep, *fetched.planned);
    } else if (judged.error().Is(ErrVersionAlreadyInstalled())) {
      log::Logger()->WithField("component_id", dep.str()).Debug("Dependency already satisfied");
    } else if (judged.error().Is(ErrPluginUpdatesDisabled())) {
      log::Logger()
          ->WithField("component_id", dep.str())
          .Debug("Dependency has an available update but update is disabled");
      Notify(dep, DeploymentStatus::kUpdateAvailable, "Update is available but disabled");
    } else {
      log::Logger()
          ->WithField("component_id", dep.str())
          .WithError(judged.error())
          .Error("Failed to update installed dependency");
    }
  }

  std::set<base::ComponentID> wanted;
  for (const auto& d : desired) wanted.insert(d.ID);
  // RemoveUnusedDependencies prunes the shared record against the desired identifiers; any
  // returned component that was about to be installed is taken out of the plan and its temporary
  // manifest directory removed.
  for (const base::ComponentID& id : shared_->RemoveUnusedDependencies(wanted)) {
    auto it = plan.find(id);
    if (it == plan.end()) continue;
    const std::string temp = env_.paths->TempPluginDir(id, it->second.component.Version.String());
    if (auto s = RemoveDirs(core::DirPath(temp), temp); !s) {
      log::Logger()
          ->WithField("plugin-id", id.str())
          .WithField("path", temp)
          .WithError(s.error())
          .Error("Could not remove temp files");
    }
    plan.erase(it);
  }
  return plan;
}

PassPlan PlanPass(PlannerEnv env, const ComponentsSlice& installed,
                  PluginsDependencies& dependencies,
                  const std::vector<config::DesiredPlugin>& desired, bool updates_enabled) {
  // Taken before planning changes the shared record, so only dependencies known at the start of
  // the pass are offered updates.
  const PluginsDependencies::Maps before = dependencies.Copy();
  Planner planner(std::move(env), installed, &dependencies, updates_enabled);
  Plan plan = planner.DownloadManifests(desired);
  plan = planner.EnsureInstalledDependenciesUpdate(std::move(plan), before, desired);
  PassPlan out;
  out.ordered = SortByInstallationOrder(plan);
  const PluginsDependencies::Maps after = dependencies.Copy();
  // Removals and stops use the record after planning, so dependencies of newly planned versions
  // are followed when deciding what to keep and stop.
  out.removals = GetToRemove(installed, desired, after.dependencies, plan);
  out.stops = GetToStop(out.ordered, out.removals, after);
  return out;
}

}  // namespace orvix::deploy
