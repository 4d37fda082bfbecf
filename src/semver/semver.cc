/*
 * Parses SemVer text into Version values, orders them, and turns constraint text into comparators.
 * ParsePartial is the one parser, and its Mode picks strict, lenient (a "v" prefix and missing
 * numbers allowed) or constraint (wildcards allowed as well). Constraint::Parse splits the text on
 * "||", ParseAlternative cuts each alternative into operator and version tokens, and Expand or
 * ExpandHyphen rewrites each token into comparators with concrete bounds, using Floor and Bump for
 * partial versions. CheckImpl then reads the alternatives as an OR of ANDs and applies the
 * pre-release rule.
 */
#include "semver/semver.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace orvix::semver {
namespace {

// An empty string counts as non-numeric, so an empty identifier never takes the numeric path.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool IsWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

// Numeric identifiers have no leading zeros, so the longer one is the larger; equal lengths
// compare as text. This also orders numbers beyond 64 bits correctly.
int CompareNumeric(std::string_view a, std::string_view b) {
  // For example, "10" vs "9" has lengths 2 and 1, giving 1; "12" vs "19" has equal lengths and
  // falls to text comparison, giving -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareIdentifier(std::string_view a, std::string_view b) {
  bool an = IsDigits(a);
  bool bn = IsDigits(b);
  if (an && bn) return CompareNumeric(a, b);
  // A numeric identifier ranks below an alphanumeric one: "1" vs "alpha" gives -1.
  if (an != bn) return an ? -1 : 1;
  // Plain byte comparison, so uppercase sorts before lowercase: "Beta" < "alpha".
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

enum class Mode { kStrict, kLenient, kConstraint };

// A version as written in a constraint: up to three numbers, the rest missing or wildcards.
struct Partial {
  int known = 0;  // how many leading numbers are given (0..3)
  std::array<uint64_t, 3> nums{0, 0, 0};
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Checks the dot-separated identifiers of a pre-release or build part.
base::Status ParseIdentifiers(std::string_view text, bool pre, std::vector<std::string>& out) {
  const char* what = pre ? "pre-release" : "build metadata";
  for (std::string_view id : base::SplitString(text, '.')) {
    if (id.empty()) return base::Errorf("empty %s identifier", what);
    for (char c : id) {
      if (!IsIdentifierChar(c)) return base::Errorf("invalid character %q in %s", c, what);
    }
    // Only pre-release identifiers reject leading zeros; build identifiers such as "007" pass.
    if (pre && IsDigits(id) && id.size() > 1 && id[0] == '0') {
      return base::Errorf("numeric pre-release identifier %s has a leading zero", id);
    }
    out.emplace_back(id);
  }
  return {};
}

base::Result<Partial> ParsePartial(std::string_view text, Mode mode) {
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  if (text.empty()) return base::Error("empty version");
  // In strict mode a leading "v" is kept, so the number check below rejects it.
  if (mode != Mode::kStrict && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  Partial p;
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // "+" is split off first, so a "-" inside build metadata ("1.0.0+a-b") stays there. The first
  // "-" left in the core starts the pre-release, so "1.0.0-rc-1" has pre-release "rc-1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts = base::SplitString(core, '.');
  if (parts.size() > 3) return base::Error("more than three version numbers");
  if (mode == Mode::kStrict && parts.size() < 3) {
    return base::Error("expected MAJOR.MINOR.PATCH");
  }
  bool wildcard = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // A wildcard leaves its number at 0 and does not raise known, so "1.x" has known 1. A number
    // after a wildcard, as in "x.1", fails on the next pass.
    if (mode == Mode::kConstraint && IsWildcard(part)) {
      wildcard = true;
      continue;
    }
    if (wildcard) return base::Errorf("%s version follows a wildcard", kNames[i]);
    if (part.empty()) return base::Errorf("empty %s version", kNames[i]);
    if (!IsDigits(part)) return base::Errorf("%s version %q is not a number", kNames[i], part);
    if (part.size() > 1 && part[0] == '0') {
      return base::Errorf("%s version %s has a leading zero", kNames[i], part);
    }
    uint64_t n = 0;
    // from_chars reports an error for digits beyond 64 bits, which becomes the "too large" error.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) {
      return base::Errorf("%s version %s is too large", kNames[i], part);
    }
    p.nums[i] = n;
    // known follows the last given number: "1.2" ends with known 2.
    p.known = static_cast<int>(i) + 1;
  }
  // Wildcards count as missing here too, so "1.x.x-beta" fails.
  if ((pre || build) && p.known < 3) {
    return base::Error("a pre-release or build part needs MAJOR.MINOR.PATCH");
  }
  if (pre) ORVIX_RETURN_IF_ERROR(ParseIdentifiers(*pre, true, p.pre));
  if (build) ORVIX_RETURN_IF_ERROR(ParseIdentifiers(*build, false, p.build));
  return p;
}

}  // namespace

// Builds versions from parsed parts (a friend of Version).
class VersionParser {
 public:
  // Writes the private fields directly, which needs the friendship; no validation happens here.
  static Version Make(const Partial& p) {
    Version v(p.nums[0], p.nums[1], p.nums[2]);
    v.pre_ = p.pre;
    v.build_ = p.build;
    return v;
  }
  static base::Result<Version> Parse(std::string_view text, Mode mode) {
    auto p = ParsePartial(text, mode);
    if (!p) return p.error().Wrap(base::Sprintf("invalid semantic version %q", text));
    return Make(*p);
  }
};

base::Result<Version> Version::Parse(std::string_view text) {
  return VersionParser::Parse(text, Mode::kStrict);
}

base::Result<Version> Version::ParseLenient(std::string_view text) {
  return VersionParser::Parse(text, Mode::kLenient);
}

std::string Version::Prerelease() const { return Join(pre_); }
std::string Version::Metadata() const { return Join(build_); }

std::string Version::String() const {
  std::string out =
      std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!pre_.empty()) out += "-" + Join(pre_);
  if (!build_.empty()) out += "+" + Join(build_);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major_ <=> b.major_; c != 0) return c;
  if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (auto c = a.patch_ <=> b.patch_; c != 0) return c;
  // A release is above every pre-release of the same numbers.
  if (a.pre_.empty() || b.pre_.empty()) {
    // With bools, true > false, so a release (empty pre-release) is above a pre-release: 1.0.0 vs
    // 1.0.0-rc gives greater, and two releases are equal.
    return a.pre_.empty() <=> b.pre_.empty();
  }
  size_t n = std::min(a.pre_.size(), b.pre_.size());
  for (size_t i = 0; i < n; ++i) {
    int c = CompareIdentifier(a.pre_[i], b.pre_[i]);
    if (c != 0) return c <=> 0;
  }
  // All shared identifiers are equal, so the longer list is greater: "alpha" < "alpha.1".
  return a.pre_.size() <=> b.pre_.size();
}

std::ostream& operator<<(std::ostream& os, const Version& v) { return os << v.String(); }

// ---------------------------------------------------------------------------------------------
// Constraints

namespace {

using Op = Constraint::Op;
using Comparator = Constraint::Comparator;

// upper defaults to 0.0.0 and is read only by kOutside.
Comparator Cmp(Op op, Version v, Version upper = {}) {
  return Comparator{.op = op, .v = std::move(v), .upper = std::move(upper)};
}

// The version one step above the last known number: 1 -> 2.0.0, 1.2 -> 1.3.0, 1.2.3 -> 1.2.4.
base::Result<Version> Bump(const Partial& p, int position) {
  std::array<uint64_t, 3> n = p.nums;
  // Without this check the increment would wrap to 0; instead the error makes Constraint::Parse
  // fail.
  if (n[position] == std::numeric_limits<uint64_t>::max()) {
    return base::Error("version number too large for a range");
  }
  ++n[position];
  for (int i = position + 1; i < 3; ++i) n[i] = 0;
  return Version(n[0], n[1], n[2]);
}

// Lower end of a partial version: the missing numbers as zeros, with its pre-release.
Version Floor(const Partial& p) {
  Partial q = p;
  for (int i = p.known; i < 3; ++i) q.nums[i] = 0;
  // Build metadata is dropped from the bound; ordering ignores it anyway.
  q.build.clear();
  return VersionParser::Make(q);
}

// Appends the comparators one written comparator stands for.
base::Status Expand(std::string_view op, const Partial& p, std::vector<Comparator>& out) {
  const int k = p.known;
  auto range = [&](int position) -> base::Status {  // [Floor, Bump(position))
    ORVIX_ASSIGN_OR_RETURN(Version hi, Bump(p, position));
    out.push_back(Cmp(Op::kGe, Floor(p)));
    out.push_back(Cmp(Op::kLt, std::move(hi)));
    return {};
  };
  if (op.empty() || op == "=") {
    // "*" adds no comparator, and an empty conjunction holds for every version. With one or two
    // numbers, "1.2" becomes range(1): >=1.2.0 <1.3.0.
    if (k == 0) return {};
    if (k == 3) {
      out.push_back(Cmp(Op::kEq, Floor(p)));
      return {};
    }
    return range(k - 1);
  }
  if (op == "!=") {
    if (k == 0) {
      // "!=*" excludes everything, so it becomes a comparator that never holds.
      out.push_back(Cmp(Op::kNever, {}));
    } else if (k == 3) {
      out.push_back(Cmp(Op::kNe, Floor(p)));
    } else {
      ORVIX_ASSIGN_OR_RETURN(Version hi, Bump(p, k - 1));
      // "!=1.2" holds outside [1.2.0, 1.3.0).
      out.push_back(Cmp(Op::kOutside, Floor(p), std::move(hi)));
    }
    return {};
  }
  if (op == ">") {
    if (k == 0) {
      out.push_back(Cmp(Op::kNever, {}));
    } else if (k == 3) {
      out.push_back(Cmp(Op::kGt, Floor(p)));
    } else {
      ORVIX_ASSIGN_OR_RETURN(Version hi, Bump(p, k - 1));
      // ">1.2" skips all of 1.2.x: >=1.3.0.
      out.push_back(Cmp(Op::kGe, std::move(hi)));
    }
    return {};
  }
  if (op == ">=") {
    // ">=*" adds nothing, so any version passes.
    if (k > 0) out.push_back(Cmp(Op::kGe, Floor(p)));
    return {};
  }
  if (op == "<") {
    // "<1.2" is <1.2.0 because Floor fills the missing numbers with zeros.
    out.push_back(k == 0 ? Cmp(Op::kNever, {}) : Cmp(Op::kLt, Floor(p)));
    return {};
  }
  if (op == "<=") {
    if (k == 3) {
      out.push_back(Cmp(Op::kLe, Floor(p)));
    } else if (k > 0) {
      // "<=1.2" widens to <1.3.0; "<=*" adds nothing.
      ORVIX_ASSIGN_OR_RETURN(Version hi, Bump(p, k - 1));
      out.push_back(Cmp(Op::kLt, std::move(hi)));
    }
    return {};
  }
  if (op == "~" || op == "~>") {
    if (k == 0) return {};
    // "~1" bumps the major (<2.0.0); "~1.2" and "~1.2.3" both bump the minor (<1.3.0).
    return range(k == 1 ? 0 : 1);
  }
  if (op == "^") {
    if (k == 0) return {};
    // "^0.2.3": major 0 and k 3, then minor 2 > 0 gives range(1): >=0.2.3 <0.3.0. "^0.0.3" reaches
    // range(2): <0.0.4. "^0.0" has k 2, giving range(1): <0.1.0.
    if (p.nums[0] > 0 || k == 1) return range(0);
    if (p.nums[1] > 0 || k == 2) return range(1);
    return range(2);
  }
  return base::Errorf("unknown operator %q", op);
}

// Appends the comparators of "low - high".
base::Status ExpandHyphen(const Partial& low, const Partial& high, std::vector<Comparator>& out) {
  // A wildcard low end, as in "* - 2", gives no lower bound.
  if (low.known > 0) out.push_back(Cmp(Op::kGe, Floor(low)));
  if (high.known == 3) {
    out.push_back(Cmp(Op::kLe, Floor(high)));
  } else if (high.known > 0) {
    ORVIX_ASSIGN_OR_RETURN(Version hi, Bump(high, high.known - 1));
    out.push_back(Cmp(Op::kLt, std::move(hi)));
  }
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsOpChar(char c) {
  return c == '<' || c == '>' || c == '=' || c == '!' || c == '~' || c == '^';
}
// Operator characters also end a version, so ">=1.2<2" yields two tokens. "-" does not, so "1.2-2"
// stays one version, and that is why a hyphen range needs spaces.
bool EndsToken(char c) { return IsSpace(c) || c == ',' || c == '|' || IsOpChar(c); }

// Splits "a || b" into its alternatives; "|" alone is an error.
base::Result<std::vector<std::string_view>> SplitAlternatives(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '|') continue;
    // "|" as the last character, or followed by anything but "|", is an error.
    if (i + 1 >= text.size() || text[i + 1] != '|') return base::Error("single \"|\"");
    out.push_back(text.substr(start, i - start));
    // Skips both bars. In "a|||b" the third bar is then followed by "b" and fails. An empty side,
    // as in "||b", yields an empty alternative that ParseAlternative rejects.
    start = i + 2;
    ++i;
  }
  out.push_back(text.substr(start));
  return out;
}

// Parses one alternative: comparators separated by commas or spaces, or hyphen ranges.
base::Result<std::vector<Comparator>> ParseAlternative(std::string_view text) {
  struct Token {
    std::string_view op;
    std::string_view version;
  };
  std::vector<Token> tokens;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
  };
  skip();
  while (i < text.size()) {
    size_t op_start = i;
    while (i < text.size() && IsOpChar(text[i])) ++i;
    std::string_view op = text.substr(op_start, i - op_start);
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t v_start = i;
    while (i < text.size() && !EndsToken(text[i])) ++i;
    std::string_view version = text.substr(v_start, i - v_start);
    if (version.empty()) {
      // Hit by an operator at the end of the text or before a comma, as in ">=" or ">=,1".
      return base::Errorf("operator %q without a version", op);
    }
    tokens.push_back({op, version});
    skip();
  }
  if (tokens.empty()) return base::Error("empty range");

  std::vector<Comparator> out;
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Token& tok = tokens[t];
    if (tok.op.empty() && tok.version == "-") return base::Error("\"-\" without a lower end");
    // The low end is parsed before the hyphen check, so a wildcard low end like "x - 2" is
    // allowed.
    ORVIX_ASSIGN_OR_RETURN(Partial p, ParsePartial(tok.version, Mode::kConstraint));
    // For "1.2 - 2.3.4" the tokens are ("", "1.2"), ("", "-"), ("", "2.3.4"). A bare "-" token
    // with a token after it makes a hyphen range.
    if (t + 2 < tokens.size() && tokens[t + 1].op.empty() && tokens[t + 1].version == "-") {
      if (!tok.op.empty()) return base::Error("an operator in front of a hyphen range");
      const Token& hi_tok = tokens[t + 2];
      if (!hi_tok.op.empty()) return base::Error("an operator after a hyphen");
      ORVIX_ASSIGN_OR_RETURN(Partial hi, ParsePartial(hi_tok.version, Mode::kConstraint));
      ORVIX_RETURN_IF_ERROR(ExpandHyphen(p, hi, out));
      // Skips the dash and the upper-end tokens already used.
      t += 2;
      continue;
    }
    if (t + 1 < tokens.size() && tokens[t + 1].op.empty() && tokens[t + 1].version == "-") {
      return base::Error("\"-\" without an upper end");
    }
    ORVIX_RETURN_IF_ERROR(Expand(tok.op, p, out));
  }
  return out;
}

}  // namespace

bool Constraint::Comparator::Holds(const Version& x) const {
  switch (op) {
    case Op::kEq:
      return x == v;
    case Op::kNe:
      return x != v;
    case Op::kGt:
      return x > v;
    case Op::kGe:
      return x >= v;
    case Op::kLt:
      return x < v;
    case Op::kLe:
      return x <= v;
    case Op::kOutside:
      return x < v || x >= upper;
    case Op::kNever:
      return false;
  }
  return false;
}

// A single empty alternative holds for every version, matching "*".
Constraint::Constraint() : text_("*"), alternatives_(1) {}

base::Result<Constraint> Constraint::Parse(std::string_view text) {
  auto fail = [&](const base::Error& e) {
    return e.Wrap("improper constraint: " + std::string(text));
  };
  Constraint c;
  c.text_ = std::string(text);
  // Drops the default alternative so only the parsed ones remain.
  c.alternatives_.clear();
  auto alternatives = SplitAlternatives(text);
  if (!alternatives) return fail(alternatives.error());
  for (std::string_view alt : *alternatives) {
    auto comparators = ParseAlternative(alt);
    // One alternative that fails to parse fails the whole constraint.
    if (!comparators) return fail(comparators.error());
    c.alternatives_.push_back(std::move(comparators).value());
  }
  return c;
}

bool Constraint::CheckImpl(const Version& v, bool include_prerelease) const {
  for (const auto& alternative : alternatives_) {
    bool holds = true;
    // Set when any comparator's bound v is a pre-release with the candidate's MAJOR.MINOR.PATCH.
    bool names_prerelease = false;
    for (const auto& cmp : alternative) {
      if (!cmp.Holds(v)) {
        holds = false;
        break;
      }
      if (cmp.v.IsPrerelease() && cmp.v.Major() == v.Major() && cmp.v.Minor() == v.Minor() &&
          cmp.v.Patch() == v.Patch()) {
        names_prerelease = true;
      }
    }
    if (!holds) continue;
    // With ">=1.3.0-alpha", Check admits 1.3.0-beta and rejects 1.4.0-beta, since the bound's
    // numbers differ from the candidate's. CheckIncludingPrerelease admits both.
    if (v.IsPrerelease() && !include_prerelease && !names_prerelease) continue;
    return true;
  }
  return false;
}

bool Constraint::Check(const Version& v) const { return CheckImpl(v, false); }

bool Constraint::CheckIncludingPrerelease(const Version& v) const { return CheckImpl(v, true); }

std::ostream& operator<<(std::ostream& os, const Constraint& c) { return os << c.String(); }

}  // namespace orvix::semver
