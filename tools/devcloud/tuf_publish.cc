/*
 * Implements the devcloud's `tuf publish` command. RunTUFCommand parses the flags into
 * PublishOptions and passes them to PublishRepository, which signs the input folder into a
 * repository through tuf::PublishDirectory. Around that call it guards the repository's first
 * root. If the keys directory already holds root.json, that file's expiry is reused, and the newly
 * written 1.root.json must match it byte for byte. If not, 1.root.json is copied there for later
 * runs. Exit codes are 0 for success or help, 2 for usage errors and 1 for a failed publication.
 */
#include "tuf_publish.h"

#include <filesystem>
#include <iostream>

#include "base/strings.h"
#include "cli/flags.h"
#include "core/atomic_file.h"
#include "core/files.h"
#include "tuf/metadata.h"
#include "tuf/publish.h"

namespace orvix::devcloud {
namespace {

namespace fs = std::filesystem;

// Long enough that the committed test root outlives every checkout that uses it.
constexpr auto kRootLifetime = std::chrono::hours(24 * 365 * 10);

}  // namespace

base::Status PublishRepository(const PublishOptions& options, const base::Clock& clock) {
  // Truncated to whole seconds; this single instant is the `now` given to PublishDirectory.
  const base::SysTime now = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now());
  // The first root is kept beside the keys: agents built against it must go on trusting every
  // later publication, so a fresh repository starts from exactly that document.
  const std::string root_path = options.keys + "/root.json";
  std::optional<std::string> kept_root;
  base::SysTime root_expires = now + kRootLifetime;
  // Reusing the kept root's expiry lets the regenerated first root match the kept document; with a
  // different expiry the comparison below could not succeed.
  if (fs::exists(root_path)) {
    ORVIX_ASSIGN_OR_RETURN(kept_root, core::ReadFile(root_path));
    auto parsed = tuf::ParseRootMetadata(*kept_root);
    // A root.json that exists but does not parse stops the publication, with its path added to the
    // error.
    if (!parsed) return parsed.error().Wrap(root_path);
    root_expires = parsed->signed_.expires;
  }
  // This check comes after the kept root has been read, so a bad root.json is reported before a
  // bad input folder.
  if (!fs::is_directory(options.in)) return base::Error(options.in + " is not a directory");
  ORVIX_RETURN_IF_ERROR(tuf::PublishDirectory({.input_dir = options.in,
                                               .output_dir = options.out,
                                               .keys_dir = options.keys,
                                               .consistent_snapshot = options.consistent_snapshot,
                                               .now = now,
                                               .root_expires = root_expires,
                                               .expires = options.expires}));
  // The first root version of the output repository; it is read whether or not consistent
  // snapshots are on.
  ORVIX_ASSIGN_OR_RETURN(std::string first_root, core::ReadFile(options.out + "/1.root.json"));
  // On the first run the repository's own first root becomes the kept one. It is written
  // atomically with mode 0644, so a later run never sees a partial file.
  if (!kept_root) return core::WriteFileAtomic(root_path, first_root, 0644);
  // The comparison is exact: any byte difference, whitespace included, is reported as a repository
  // that does not start from the kept root.
  if (first_root != *kept_root) {
    return base::Error(
        base::Sprintf("the repository in %s does not start from %s", options.out, root_path));
  }
  return {};
}

// `args` starts after "tuf": the first word must be "publish", and the rest are flags.
int RunTUFCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "publish") {
    std::cerr << "usage: orvix-devcloud tuf publish -in DIR -out REPO [-keys DIR]\n";
    return 2;
  }
  PublishOptions opts;
  // The default keys directory is fixed at build time by ORVIX_DEVCLOUD_TUF_KEYS, and -keys can
  // replace it.
  opts.keys = ORVIX_DEVCLOUD_TUF_KEYS;
  // 8760h is 365 days, the same as the PublishOptions default.
  std::string expires = "8760h";
  cli::FlagSet flags("orvix-devcloud tuf publish");
  flags.StringVar(&opts.in, "in", "", "Folder of manifests and packages to publish (required)");
  flags.StringVar(&opts.out, "out", "", "Repository directory to write (required)");
  flags.StringVar(&opts.keys, "keys", opts.keys,
                  "Signing keys and the trusted root.json, created on first use");
  flags.StringVar(&expires, "expires", expires,
                  "Lifetime of the timestamp, snapshot and targets metadata");
  flags.BoolVar(&opts.consistent_snapshot, "consistent-snapshot", true,
                "Publish versioned metadata and hash-prefixed targets");
  if (auto s = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !s) {
    // A help request exits with 0; any other parse error exits with 2.
    return s.error().Is(cli::ErrHelp()) ? 0 : 2;
  }
  auto lifetime = base::ParseDuration(expires);
  // An -expires value that does not parse is treated like a missing required flag.
  if (opts.in.empty() || opts.out.empty() || !lifetime) {
    std::cerr << "orvix-devcloud tuf publish: -in, -out and a valid -expires are required\n";
    return 2;
  }
  opts.expires = *lifetime;
  // Uses the default system clock.
  if (auto s = PublishRepository(opts); !s) {
    std::cerr << "orvix-devcloud tuf publish: " << s.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace orvix::devcloud
