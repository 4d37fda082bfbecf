// Semantic versions (SemVer 2.0.0) and version constraints.
//
//   auto v = semver::Version::Parse("1.4.0-rc.1");           // strict
//   auto c = semver::Constraint::Parse(">= 1.2, < 2.0 || ^3.1");
//   if (v && c && c->Check(*v)) ...
//
// Leniency. Versions that name a component (manifests, repository targets, paths) are parsed
// strictly by Version::Parse: exactly MAJOR.MINOR.PATCH[-PRE][+BUILD] as SemVer 2.0.0 defines
// it, no "v", no spaces, no leading zeros in numeric parts, no empty identifiers, numbers that
// fit in 64 bits. Version::ParseLenient additionally accepts a leading "v" or "V" and a missing
// minor or patch number ("v1.2" is 1.2.0); a pre-release or build part still needs all three
// numbers. Constraints are written by people, so they are lenient in the same way and also
// accept wildcards ("x", "X" or "*") in place of numbers.
//
// Constraint syntax. "||" separates alternatives (OR); within one alternative, comparators
// separated by commas and/or spaces must all hold (AND). A comparator is an operator and a
// version that may be partial (missing or wildcard parts):
//   "*", "x", "X"       any release version
//   "1.2.3", "=1.2.3"   exactly 1.2.3 (build metadata is ignored)
//   "1.2", "1.2.x"      any 1.2 version: >=1.2.0 <1.3.0 ("1" and "1.x": >=1.0.0 <2.0.0)
//   ">1.2.3" ">=1.2.3" "<1.2.3" "<=1.2.3"   comparisons; with a partial version the missing
//                       parts widen the version to a range first, so ">1.2" is >=1.3.0,
//                       "<=1.2" is <1.3.0, ">=1.2" is >=1.2.0 and "<1.2" is <1.2.0
//   "!=1.2.3"           anything but 1.2.3 ("!=1.2": anything outside 1.2.x)
//   "~1.2.3"            patch updates: >=1.2.3 <1.3.0; "~1.2" is >=1.2.0 <1.3.0, "~1" is
//                       >=1.0.0 <2.0.0 ("~>" is accepted for "~")
//   "^1.2.3"            updates that keep the leftmost non-zero part: >=1.2.3 <2.0.0;
//                       "^0.2.3" is >=0.2.3 <0.3.0, "^0.0.3" is >=0.0.3 <0.0.4, "^1.2" is
//                       >=1.2.0 <2.0.0, "^0.0" is >=0.0.0 <0.1.0, "^0" is >=0.0.0 <1.0.0
//   "1.2 - 2.3.4"       inclusive range: >=1.2.0 <=2.3.4 (a partial upper end widens: "1 - 2"
//                       is >=1.0.0 <3.0.0); the dash must stand between spaces
// Pre-releases. A version with a pre-release part (1.3.0-beta) satisfies an alternative only
// when its comparators hold and at least one of them names a pre-release of the same
// MAJOR.MINOR.PATCH ("^1.3.0-alpha" admits 1.3.0-beta but not 1.4.0-beta); so "*" and plain
// ranges never pick a pre-release. CheckIncludingPrerelease drops that rule.
#ifndef ORVIX_SEMVER_SEMVER_H_
#define ORVIX_SEMVER_SEMVER_H_

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::semver {

class Version {
 public:
  // 0.0.0.
  Version() = default;
  Version(uint64_t major, uint64_t minor, uint64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}

  // Strict SemVer 2.0.0. Fails with "invalid semantic version %q: <reason>".
  static base::Result<Version> Parse(std::string_view text);
  // Also accepts a leading "v"/"V" and a missing minor or patch number.
  static base::Result<Version> ParseLenient(std::string_view text);

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  // The dot-separated identifiers after "-" and after "+".
  const std::vector<std::string>& PrereleaseIdentifiers() const { return pre_; }
  const std::vector<std::string>& BuildIdentifiers() const { return build_; }
  // Those identifiers joined by dots; "" when absent.
  std::string Prerelease() const;
  std::string Metadata() const;
  bool IsPrerelease() const { return !pre_.empty(); }

  // The same version without pre-release and build parts.
  Version Core() const { return Version(major_, minor_, patch_); }

  // Canonical text: MAJOR.MINOR.PATCH[-PRE][+BUILD].
  std::string String() const;

  // SemVer precedence: numbers numerically; a pre-release sorts before its release;
  // pre-release identifiers compared one by one (numeric ones numerically and below
  // alphanumeric ones, others in ASCII order), a shorter list first when all before are equal.
  // Build metadata is ignored, so 1.0.0+a == 1.0.0+b; compare String() for identity.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  friend class VersionParser;
  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
  std::vector<std::string> pre_;
  std::vector<std::string> build_;
};

std::ostream& operator<<(std::ostream& os, const Version& v);

class Constraint {
 public:
  // "*": every release version.
  Constraint();

  // Fails with "improper constraint: %s: <reason>".
  static base::Result<Constraint> Parse(std::string_view text);

  // Whether the version satisfies the constraint (pre-release rule above).
  bool Check(const Version& v) const;
  // The same, with pre-releases treated like any other version.
  bool CheckIncludingPrerelease(const Version& v) const;

  // The text the constraint was parsed from, as given.
  const std::string& String() const { return text_; }

  // One comparison against a bound; kOutside holds outside [v, upper), kNever never (">*").
  enum class Op { kEq, kNe, kGt, kGe, kLt, kLe, kOutside, kNever };
  struct Comparator {
    Op op = Op::kEq;
    Version v;
    Version upper;  // kOutside only
    bool Holds(const Version& x) const;
  };

 private:
  bool CheckImpl(const Version& v, bool include_prerelease) const;

  std::string text_;
  // Alternatives, each a conjunction of comparators; an empty conjunction always holds.
  std::vector<std::vector<Comparator>> alternatives_;
};

std::ostream& operator<<(std::ostream& os, const Constraint& c);

}  // namespace orvix::semver

#endif  // ORVIX_SEMVER_SEMVER_H_
