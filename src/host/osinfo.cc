#include "host/osinfo.h"

#include <re2/re2.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "core/command.h"
#include "log/logger.h"

namespace orvix::host {
namespace {

constexpr char kLsbReleaseProgram[] = "/usr/bin/lsb_release";
constexpr char kLsbReleaseFile[] = "/etc/lsb-release";
constexpr char kOSRelease[] = "/etc/os-release";
// Lines longer than this stop the scan of os-release, as a line-reading buffer of 64 KiB would.
constexpr size_t kMaxLine = 64 * 1024 - 1;

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The capture of `^<key>="(.+)"$`.
std::optional<std::string_view> QuotedValue(std::string_view line, std::string_view key) {
  // The size check keeps at least one character between the quotes: for key NAME, `NAME="x"` (size
  // 8) passes and `NAME=""` fails.
  if (!line.starts_with(key) || line.size() < key.size() + 4) return std::nullopt;
  line.remove_prefix(key.size());
  if (line.front() != '=' || line[1] != '"' || line.back() != '"') return std::nullopt;
  // With the key removed, `="Debian"` has size 9, so substr(2, 6) is "Debian".
  return line.substr(2, line.size() - 3);
}

struct Distribution {
  std::string_view name;
  const char* pkgmgr;
};
constexpr std::array<Distribution, 10> kDistributions = {{
    {"openSUSE", kPkgMgrRPM},
    {"SUSE", kPkgMgrRPM},
    {"Fedora", kPkgMgrRPM},
    {"CentOS", kPkgMgrRPM},
    {"Red Hat", kPkgMgrRPM},
    {"Amazon", kPkgMgrRPM},
    {"Debian", kPkgMgrDpkg},
    {"Ubuntu", kPkgMgrDpkg},
    {"Linux Mint", kPkgMgrDpkg},
    {"Kali", kPkgMgrDpkg},
}};

// The literal checks cover a single space after the label, and the regex's \s+ covers the tab
// lsb_release prints after "Distributor ID:". "Distributor ID:\tRedHatEnterpriseServer" matches
// nothing, since the "Red Hat" entry has a space.
bool NamesDistribution(std::string_view line, std::string_view name) {
  auto has = [&](std::string_view label) {
    return line.find(std::string(label) + std::string(name)) != std::string_view::npos;
  };
  if (has("Operating System: ") || has("Distributor ID: ")) return true;
  RE2 re("Distributor ID:\\s+" + RE2::QuoteMeta(Piece(name)));
  return RE2::PartialMatch(Piece(line), re);
}

// The value of the first line beginning with `key`, when it splits into exactly two parts at
// "=", without quotes.
std::optional<std::string> KeyValue(std::string_view text, std::string_view key) {
  // Only the first line with the key counts: if it does not split into exactly two parts, as in
  // `DISTRIB_ID=a=b`, the result is nullopt even when a later line is well formed.
  for (auto line : SplitLines(text)) {
    if (!line.starts_with(key)) continue;
    auto parts = base::SplitString(line, '=');
    if (parts.size() != 2) return std::nullopt;
    std::string value(parts[1]);
    std::erase(value, '"');
    std::erase(value, '\'');
    return value;
  }
  return std::nullopt;
}

// Step 2: DISTRIB_ID of /etc/lsb-release, named as lsb_release would print it.
std::string PkgMgrFromLsbReleaseFile(const RootFS& fs) {
  auto text = fs.ReadFile(kLsbReleaseFile);
  if (!text) return kUnknown;
  auto id = KeyValue(*text, "DISTRIB_ID");
  if (!id || id->empty()) return kUnknown;
  return PkgMgrFromDistribution("Distributor ID: " + *id);
}

// Step 3: the /etc/*release files, the most specific first.
std::string PkgMgrFromReleaseFiles(const RootFS& fs) {
  auto names = fs.List("/etc");
  if (!names) {
    log::Logger()
        ->WithError(names.error())
        .Error("Could not get list of files with operating system distribution information");
    return kUnknown;
  }
  // The patterns rank the files: redhat, centos and oracle first, other distributions next, and
  // the generic os, system and lsb files last. PartialMatch lets centos-release match the last
  // pattern too, through its "os-release" tail; the duplicate check keeps each path once.
  static const RE2 kGroups[] = {
      RE2("(redhat|centos|oracle)(_|-)release"),
      RE2("(arch|debian|ubuntu|fedora|rocky|suse|mandrake|mandriva|gentoo|slackware|turbolinux|"
          "unitedlinux)(-|_)release"),
      RE2("(os|system|lsb)(_|-)release"),
  };
  // The greedy `.*` runs to the last "-release" or "_release", so "/etc/centos-release" gives
  // "centos" and "/etc/os-release" gives "os".
  static const RE2 kPrefix("/etc/(?P<prefix>.*)(_|-)release");
  static const RE2 kAmazonAMI(".*Amazon.*Linux.*AMI.*");

  std::vector<std::string> ordered;
  for (const auto& group : kGroups) {
    for (const auto& name : *names) {
      if (!name.ends_with("release")) continue;
      std::string path = "/etc/" + name;
      if (RE2::PartialMatch(path, group) &&
          std::find(ordered.begin(), ordered.end(), path) == ordered.end()) {
        ordered.push_back(path);
      }
    }
  }
  // A prefix with no rule below, such as lsb or gentoo, moves on to the next candidate, and so
  // does an unreadable file.
  for (const auto& path : ordered) {
    std::string prefix;
    if (!RE2::PartialMatch(path, kPrefix, &prefix)) continue;
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix == "centos" || prefix == "fedora" || prefix == "oracle" || prefix == "redhat" ||
        prefix == "rocky") {
      return kPkgMgrRPM;
    }
    if (prefix == "debian" || prefix == "ubuntu" || prefix == "kali") return kPkgMgrDpkg;
    if (prefix == "system") {
      auto text = fs.ReadFile(path);
      if (!text) continue;
      for (auto line : SplitLines(*text)) {
        if (RE2::PartialMatch(Piece(line), kAmazonAMI)) return kPkgMgrRPM;
      }
      continue;
    }
    if (prefix == "os") {
      auto text = fs.ReadFile(path);
      if (!text) continue;
      if (std::string answer = PkgMgrFromOSRelease(*text); answer != kUnknown) return answer;
    }
  }
  return kUnknown;
}

}  // namespace

std::string SystemInfoFromFiles(const RootFS& fs, std::string_view primary,
                                std::string_view fallback) {
  auto text = fs.ReadFile(primary);
  if (!text) {
    auto first = fs.ReadFirstLine(fallback);
    return first ? *first : "linux";
  }
  std::optional<std::string_view> name;
  std::optional<std::string_view> version;
  for (auto line : SplitLines(*text)) {
    // The first quoted NAME and the first quoted VERSION_ID win; a line longer than kMaxLine ends
    // the scan, leaving any value after it empty.
    if (line.size() > kMaxLine) break;
    if (!name) name = QuotedValue(line, "NAME");
    if (!version) version = QuotedValue(line, "VERSION_ID");
    if (name && version) break;
  }
  return base::Sprintf("%s %s", name.value_or(""), version.value_or(""));
}

std::string PkgMgrFromDistribution(std::string_view lsb_output) {
  for (auto line : SplitLines(lsb_output)) {
    for (const auto& d : kDistributions) {
      if (NamesDistribution(line, d.name)) return d.pkgmgr;
    }
  }
  return kUnknown;
}

std::string PkgMgrFromOSRelease(std::string_view os_release) {
  static const RE2 kIDLine("^ID=.*");
  std::optional<std::string> id;
  // The last ID= line wins, but one that does not split into exactly two parts at "=" returns
  // kUnknown at once. ID_LIKE lines do not match `^ID=`.
  for (auto line : SplitLines(os_release)) {
    if (!RE2::PartialMatch(Piece(line), kIDLine)) continue;
    auto parts = base::SplitString(line, '=');
    if (parts.size() != 2) return kUnknown;
    id = std::string(parts[1]);
    std::erase(*id, '"');
  }
  if (!id) return kUnknown;
  // opensuse or sles anywhere in the ID, as in "opensuse-tumbleweed", gives rpm; amzn, kali and
  // debian must match exactly.
  static const RE2 kRPMFamily(".*(opensuse|sles).*");
  if (RE2::PartialMatch(*id, kRPMFamily) || *id == "amzn") return kPkgMgrRPM;
  if (*id == "kali" || *id == "debian") return kPkgMgrDpkg;
  return kUnknown;
}

std::string LsbRelease(const RootFS& fs) {
  const std::string program = fs.Path(kLsbReleaseProgram);
  if (!fs.Exists(kLsbReleaseProgram)) return "";
  std::string out;
  core::Command cmd(program, {"-a"});
  cmd.set_stdout_handler([&](std::string_view line) { out.append(line).append("\n"); });
  auto status = cmd.Run();
  if (!status || !status->Success()) return "";
  return out;
}

std::string PkgMgr(const RootFS& fs) {
  if (fs.Exists(kLsbReleaseProgram)) {
    if (std::string answer = PkgMgrFromDistribution(LsbRelease(fs)); answer != kUnknown) {
      return answer;
    }
  }
  if (std::string answer = PkgMgrFromLsbReleaseFile(fs); answer != kUnknown) return answer;
  return PkgMgrFromReleaseFiles(fs);
}

std::string ServiceManagerFromComm(std::string_view comm) {
  // systemd is tested first; any comm containing "init", such as "docker-init", counts as init.
  if (comm.find("systemd") != std::string_view::npos) return "systemd";
  if (comm.find("init") != std::string_view::npos) return "init";
  return "none";
}

base::Result<uint64_t> DiskFreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    return base::Error::FromErrno(errno, "statfs " + path).Wrap("error reading disk free space");
  }
  // Blocks free to unprivileged users times the block unit: 1000 blocks of 4096 bytes give
  // 4096000, multiplied in 64 bits.
  uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  log::Logger()
      ->WithField("freeSpace", free)
      .Debug(base::Sprintf("Calculating disk free space of %s", path));
  return free;
}

}  // namespace orvix::host
