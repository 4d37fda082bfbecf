/*
 * Reads a manifest from YAML text into Manifest, Profile and step structures, writes them back as
 * YAML, and selects profiles by matching their constraints against system attributes. Parse first
 * refuses bytes that are not printable UTF-8, then loads the tree in place over the caller's
 * bytes. It applies the strict check and walks the tree through DecodeFields tables, where each
 * key is handed to a reader that fills one field and any unknown key is an error. Marshal quotes
 * text that would otherwise read back as another kind, so that Parse accepts its output; Clone
 * relies on that round trip. Evaluate folds the constraint groups "all", "any" and "none" and the
 * attribute equality tests into a single truth value, and ResolveProfiles and ResolveProfile keep
 * the profiles for which it holds.
 */
#include "manifest/manifest.h"

#include <re2/re2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <streambuf>
#include <map>

#include "base/strings.h"
#include "core/files.h"
#include "yaml/strict.h"

// The process environment, copied by ExecutableStarter::Command as the base environment of each
// started command.
extern char** environ;

namespace orvix::manifest {
namespace {

// Beyond these the document is refused: an alias may refer to its own ancestor (a cycle) and
// aliases can multiply a small text into a huge tree.

constexpr char kStrTag[] = "tag:yaml.org,2002:str";
// The prefix shared by the standard tags. ScalarKindOf strips it using sizeof minus one, because
// the array also holds the terminating NUL.
constexpr char kTagPrefix[] = "tag:yaml.org,2002:";

// How a scalar reads under the YAML 1.2 core schema.
enum class ScalarKind { kNull, kBool, kInt, kFloat, kString };

// Null is tested first, so an empty string is null and never reaches the patterns. Int is tested
// before float because the float pattern also matches "12". For example, "12" gives kInt, "0x1F"
// gives kInt, "1.5" gives kFloat, ".inf" gives kFloat, and "yes" gives kString, since only the
// core-schema spellings count as bool.
ScalarKind ClassifyPlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarKind::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarKind::kBool;
  }
  // The patterns are compiled once, on first use. FullMatch below requires the whole text to
  // match, so "12abc" is a string.
  static const RE2 int_re(R"([-+]?([0-9]+|0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+))");
  static const RE2 float_re(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  re2::StringPiece piece(s.data(), s.size());
  if (RE2::FullMatch(piece, int_re)) return ScalarKind::kInt;
  if (RE2::FullMatch(piece, float_re)) return ScalarKind::kFloat;
  return ScalarKind::kString;
}

// Short tag names used only in error messages. The return after the switch covers values outside
// the enum.
const char* KindTag(ScalarKind k) {
  switch (k) {
    case ScalarKind::kNull:
      return "!!null";
    case ScalarKind::kBool:
      return "!!bool";
    case ScalarKind::kInt:
      return "!!int";
    case ScalarKind::kFloat:
      return "!!float";
    case ScalarKind::kString:
      return "!!str";
  }
  return "!!str";
}

// Mark lines count from zero; adding one gives the line number a user sees in an editor.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

// The kind of a scalar node: quoted and "!!str" scalars are text, other standard tags must fit
// their text, plain ones are resolved.
base::Result<ScalarKind> ScalarKindOf(const YAML::Node& n) {
  // A plain, untagged scalar carries "?" and is resolved from its text. The non-specific "!" and
  // an explicit !!str force text whatever the content.
  const std::string& tag = n.Tag();
  if (tag == "?" || tag.empty()) return ClassifyPlain(n.Scalar());
  if (tag == "!" || tag == kStrTag) return ScalarKind::kString;
  if (tag.starts_with(kTagPrefix)) {
    // For example, "tag:yaml.org,2002:int" leaves "int". Standard names other than null, bool, int
    // and float, such as "str", map to kString and are not checked against the text.
    std::string_view name = std::string_view(tag).substr(sizeof(kTagPrefix) - 1);
    ScalarKind plain = ClassifyPlain(n.Scalar());
    ScalarKind want = name == "null"    ? ScalarKind::kNull
                      : name == "bool"  ? ScalarKind::kBool
                      : name == "int"   ? ScalarKind::kInt
                      : name == "float" ? ScalarKind::kFloat
                                        : ScalarKind::kString;
    // Integer text is accepted where a float is asked for, so "!!float 3" is a float.
    if (want == ScalarKind::kFloat && plain == ScalarKind::kInt) return ScalarKind::kFloat;
    // For example, "!!int abc" fails with "cannot decode !!str `abc` as a !!int".
    if (want != ScalarKind::kString && plain != want) {
      return base::Errorf("yaml: line %d: cannot decode %s `%s` as a !!%s", Line(n), KindTag(plain),
                          n.Scalar(), name);
    }
    return want;
  }
  return ScalarKind::kString;  // local tags: the text as it is
}

// Names a node's kind for error messages. A scalar whose tag does not fit its text is reported as
// !!str, and undefined or null nodes as !!null.
std::string NodeTag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsScalar()) {
    auto k = ScalarKindOf(n);
    return k ? KindTag(*k) : "!!str";
  }
  return "!!null";
}

// For example, a list given for a string gives "cannot unmarshal !!seq into string", and a plain 5
// given for a list gives "cannot unmarshal !!int `5` into []string".
base::Error TypeError(const YAML::Node& n, std::string_view into) {
  std::string what = NodeTag(n);
  if (n.IsScalar()) what += " `" + n.Scalar() + "`";
  return base::Errorf("yaml: line %d: cannot unmarshal %s into %s", Line(n), what, into);
}

// YAML text is printable Unicode; the reader would silently replace broken sequences and raw
// control characters, so such documents are refused instead.
base::Status CheckPrintableUtf8(std::string_view s) {
  // Offsets in the errors are byte offsets into the input, not character counts.
  size_t i = 0;
  while (i < s.size()) {
    // Manifests are almost all printable ASCII: those bytes need no decoding.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    // A zero length is how DecodeUTF8 signals a malformed sequence; only on success is i advanced
    // by the sequence length.
    const size_t len = base::DecodeUTF8(s, i, &cp);
    if (len == 0) return base::Errorf("yaml: invalid UTF-8 at offset %d", i);
    // Allowed are tab, LF, CR, printable ASCII, NEL (0x85), and every code point from 0xA0 upward
    // except 0xFFFE and 0xFFFF. That leaves out DEL and the rest of the C1 range from 0x80 to
    // 0x9F.
    bool printable = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E) ||
                     cp == 0x85 || (cp >= 0xA0 && cp != 0xFFFE && cp != 0xFFFF);
    if (!printable) return base::Errorf("yaml: control character at offset %d", i);
    i += len;
  }
  return {};
}

// A read-only stream buffer over text held elsewhere.
class ViewBuffer : public std::streambuf {
 public:
  // setg takes char*, hence the const_cast. Only a get area is set up, and the viewed bytes must
  // outlive every stream reading from this buffer.
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// A missing key (undefined node) and an explicit null are treated the same by every reader.
bool IsAbsent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// ---------------------------------------------------------------------------------------------
// Decoding

using FieldFn = std::function<base::Status(const YAML::Node&)>;
// A list given in place: no allocation per mapping read.
using FieldTable = std::initializer_list<std::pair<std::string_view, FieldFn>>;

// Hands each key of a mapping to its reader; unknown keys are errors. Null is an empty mapping.
base::Status DecodeFields(const YAML::Node& node, std::string_view type, FieldTable fields) {
  // Readers run only for keys present in the mapping, so fields with no key keep whatever value
  // the target already had.
  if (IsAbsent(node)) return {};
  if (!node.IsMap()) return TypeError(node, base::Sprintf("manifest.%s", type));
  for (const auto& kv : node) {
    const FieldFn* fn = nullptr;
    if (kv.first.IsScalar()) {
      const std::string& key = kv.first.Scalar();
      // A linear scan over the small table. Names within each table are distinct, so at most one
      // entry matches.
      for (const auto& [name, f] : fields) {
        if (name == key) fn = &f;
      }
    }
    if (fn == nullptr) {
      // A non-scalar key has no text of its own, so it is dumped as YAML for the message.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
      return base::Errorf("yaml: line %d: field %s not found in type manifest.%s", Line(kv.first),
                          key, type);
    }
    // Decoding stops at the first failing field. Fields already read remain in the target.
    ORVIX_RETURN_IF_ERROR((*fn)(kv.second));
  }
  return {};
}

// Any scalar is accepted as text: a plain 5 or true reads as "5" or "true". Null clears the
// target.
base::Status ReadString(const YAML::Node& n, std::string& out) {
  if (IsAbsent(n)) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return TypeError(n, "string");
  out = n.Scalar();
  return {};
}

base::Status ReadBool(const YAML::Node& n, bool& out) {
  if (IsAbsent(n)) {
    out = false;
    return {};
  }
  if (n.IsScalar()) {
    auto kind = ScalarKindOf(n);
    if (!kind) return kind.error();
    const std::string& s = n.Scalar();
    if (*kind == ScalarKind::kBool) {
      // kBool guarantees one of the six core spellings, so the first letter decides. For example,
      // "True" gives true and "FALSE" gives false.
      out = s[0] == 't' || s[0] == 'T';
      return {};
    }
    // Older YAML spellings, for plain scalars only.
    if (n.Tag() == "?") {
      static const std::map<std::string_view, bool> kWords = {
          {"y", true},   {"Y", true},    {"yes", true},  {"Yes", true},
          {"YES", true}, {"on", true},   {"On", true},   {"ON", true},
          {"n", false},  {"N", false},   {"no", false},  {"No", false},
          {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false}};
      if (auto it = kWords.find(s); it != kWords.end()) {
        out = it->second;
        return {};
      }
    }
  }
  return TypeError(n, "bool");
}

base::Status ReadStrings(const YAML::Node& n, std::vector<std::string>& out) {
  // The list is cleared first, so a failure partway leaves only the items read before it. A null
  // item reads as an empty string.
  out.clear();
  if (IsAbsent(n)) return {};
  if (!n.IsSequence()) return TypeError(n, "[]string");
  for (const auto& item : n) {
    std::string s;
    ORVIX_RETURN_IF_ERROR(ReadString(item, s));
    out.push_back(std::move(s));
  }
  return {};
}

// Each item starts from a default-constructed T before its reader fills it. The type name goes
// into the error as, for example, "[]manifest.Profile".
template <typename T>
base::Status ReadList(const YAML::Node& n, std::string_view type, std::vector<T>& out,
                      const std::function<base::Status(const YAML::Node&, T&)>& read) {
  out.clear();
  if (IsAbsent(n)) return {};
  if (!n.IsSequence()) return TypeError(n, base::Sprintf("[]manifest.%s", type));
  for (const auto& item : n) {
    T value;
    ORVIX_RETURN_IF_ERROR(read(item, value));
    out.push_back(std::move(value));
  }
  return {};
}

// Null resets the identifier to its default; any other node is handed to ComponentID::FromYaml.
base::Status ReadID(const YAML::Node& n, base::ComponentID& out) {
  if (IsAbsent(n)) {
    out = {};
    return {};
  }
  ORVIX_ASSIGN_OR_RETURN(out, base::ComponentID::FromYaml(n));
  return {};
}

base::Error KeysMustBeStrings() { return base::Error("constraints: keys must be strings"); }

// Only keys that resolve as text are accepted. A plain 5 or true as a key is refused, while a
// quoted "5" is accepted.
base::Result<std::string> ConstraintKey(const YAML::Node& key) {
  if (!key.IsScalar()) return KeysMustBeStrings();
  ORVIX_ASSIGN_OR_RETURN(ScalarKind kind, ScalarKindOf(key));
  if (kind != ScalarKind::kString) return KeysMustBeStrings();
  return key.Scalar();
}

// Null and missing nodes return the value as default-constructed, with no kind set here.
base::Result<ConstraintValue> ReadConstraintValue(const YAML::Node& n) {
  ConstraintValue v;
  if (IsAbsent(n)) return v;
  if (n.IsScalar()) {
    ORVIX_ASSIGN_OR_RETURN(ScalarKind kind, ScalarKindOf(n));
    switch (kind) {
      case ScalarKind::kNull:
        v.kind = ConstraintValue::Kind::kNull;
        break;
      case ScalarKind::kString:
        v.kind = ConstraintValue::Kind::kString;
        v.text = n.Scalar();
        break;
      // Ints, floats and bools keep their raw text under kOther. The emitter writes that text back
      // unquoted so that it reads as the same kind.
      default:
        v.kind = ConstraintValue::Kind::kOther;
        v.text = n.Scalar();
        break;
    }
    return v;
  }
  if (n.IsSequence()) {
    v.kind = ConstraintValue::Kind::kList;
    for (const auto& item : n) {
      ORVIX_ASSIGN_OR_RETURN(ConstraintValue child, ReadConstraintValue(item));
      v.items.push_back(std::move(child));
    }
    return v;
  }
  // Null, scalar and sequence nodes were all handled above, so what remains is a mapping. Entries
  // keep document order.
  v.kind = ConstraintValue::Kind::kMap;
  for (const auto& kv : n) {
    ORVIX_ASSIGN_OR_RETURN(std::string key, ConstraintKey(kv.first));
    ORVIX_ASSIGN_OR_RETURN(ConstraintValue child, ReadConstraintValue(kv.second));
    v.entries.emplace_back(std::move(key), std::move(child));
  }
  return v;
}

base::Status ReadConstraints(const YAML::Node& n, Constraints& out) {
  out.entries.clear();
  if (IsAbsent(n)) return {};
  // The top level must be a mapping. It is read as a map value, and only its entries are kept.
  if (!n.IsMap()) return TypeError(n, "manifest.Constraints");
  ORVIX_ASSIGN_OR_RETURN(ConstraintValue v, ReadConstraintValue(n));
  out.entries = std::move(v.entries);
  return {};
}

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The URL must be absolute (or an absolute path, which has no scheme) with scheme http or
// https and a host.
base::Status ValidateDownloadURL(const std::string& url) {
  // Control bytes, DEL and spaces are refused before any structure is examined.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return base::Errorf("parse %q: invalid character in URL", url);
    }
  }
  // The text before the first colon is a scheme only if every character qualifies. "C:/x" yields
  // scheme "C", which then fails the http/https test.
  size_t colon = url.find(':');
  std::string scheme;
  if (colon != std::string::npos && colon > 0) {
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) valid = valid && IsSchemeChar(url[i], i == 0);
    if (valid) scheme = url.substr(0, colon);
  }
  // A relative reference such as "files/a.zip" is refused here. A text starting with "/" passes
  // this test and then reaches the scheme test below without a scheme.
  if (scheme.empty() && (url.empty() || url[0] != '/')) {
    return base::Errorf("parse %q: invalid URI for request", url);
  }
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return base::Error("download URL scheme is not http or https");
  }
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' ||
      rest[2] == '#') {
    return base::Errorf("download URL %q has no host", url);
  }
  return {};
}

base::Status ReadExec(const YAML::Node& n, ExecAction& out) {
  return DecodeFields(
      n, "ExecAction",
      {{"command", [&](const YAML::Node& v) { return ReadString(v, out.Command); }},
       {"args", [&](const YAML::Node& v) { return ReadStrings(v, out.Args); }},
       {"elevated", [&](const YAML::Node& v) { return ReadBool(v, out.Elevated); }}});
}

base::Status ReadDownload(const YAML::Node& n, Download& out) {
  ORVIX_RETURN_IF_ERROR(DecodeFields(
      n, "Download",
      {{"target", [&](const YAML::Node& v) { return ReadString(v, out.Target); }},
       {"url", [&](const YAML::Node& v) { return ReadString(v, out.URL); }},
       {"artifact", [&](const YAML::Node& v) { return ReadString(v, out.Artifact); }}}));
  // The URL is checked only after all fields are read, and only if it is non-empty. A download
  // without a url key passes.
  if (!out.URL.empty()) ORVIX_RETURN_IF_ERROR(ValidateDownloadURL(out.URL));
  return {};
}

base::Status ReadUnzip(const YAML::Node& n, UnzipAction& out) {
  return DecodeFields(n, "UnzipAction",
                      {{"zip", [&](const YAML::Node& v) { return ReadString(v, out.Zip); }},
                       {"dir", [&](const YAML::Node& v) { return ReadString(v, out.Dir); }}});
}

base::Error InvalidFormat() { return base::Error("invalid manifest format"); }

// A step: a mapping with exactly one key, read by the reader of that key.
base::Status ReadStep(const YAML::Node& n, const std::map<std::string_view, FieldFn>& kinds) {
  // A step must be a mapping with exactly one key, so {exec: ..., unzip: ...} is refused. At most
  // one member of a step is therefore ever set.
  if (!n.IsMap() || n.size() != 1) return InvalidFormat();
  const auto& kv = *n.begin();
  if (!kv.first.IsScalar()) return InvalidFormat();
  auto it = kinds.find(kv.first.Scalar());
  if (it == kinds.end()) return InvalidFormat();
  // The chosen reader receives the key's value, not the one-entry mapping itself.
  return it->second(kv.second);
}

base::Status ReadPreinstallation(const YAML::Node& n, Preinstallation& out) {
  return ReadStep(n, {{"download",
                       [&](const YAML::Node& v) {
                         // emplace gives a fresh value before reading. The optional stays set even
                         // if reading it fails.
                         out.Download.emplace();
                         return ReadDownload(v, *out.Download);
                       }},
                      {"exec", [&](const YAML::Node& v) {
                         out.Exec.emplace();
                         return ReadExec(v, *out.Exec);
                       }}});
}

base::Status ReadInstallation(const YAML::Node& n, Installation& out) {
  return ReadStep(n, {{"exec",
                       [&](const YAML::Node& v) {
                         out.Exec.emplace();
                         return ReadExec(v, *out.Exec);
                       }},
                      {"unzip", [&](const YAML::Node& v) {
                         out.Unzip.emplace();
                         return ReadUnzip(v, *out.Unzip);
                       }}});
}

base::Status ReadDependency(const YAML::Node& n, Dependency& out) {
  // The version text goes to a local first, because it is stored as a parsed constraint rather
  // than as text. A missing key leaves it empty, and that empty text is what gets parsed.
  std::string version;
  ORVIX_RETURN_IF_ERROR(DecodeFields(
      n, "Dependency",
      {{"id", [&](const YAML::Node& v) { return ReadID(v, out.ID); }},
       {"version", [&](const YAML::Node& v) { return ReadString(v, version); }},
       {"force-stop", [&](const YAML::Node& v) { return ReadBool(v, out.ForceStop); }}}));
  // Syntax is checked before the "*" rule, so malformed text reports the parser's error rather
  // than the "*" message.
  auto c = semver::Constraint::Parse(version);
  if (!c) return base::Errorf("parsing version %v: %w", version, c.error());
  std::string_view trimmed = version;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  // Surrounding blanks are ignored, so " * " is accepted. Any other constraint is refused even if
  // it parses.
  if (trimmed != "*") return base::Error("only '*' dependency version is supported");
  out.Version = std::move(c).value();
  return {};
}

base::Status ReadWatchdogs(const YAML::Node& n, std::vector<Watchdog>& out) {
  std::vector<std::string> words;
  // The words are read as strings first. The first unknown word aborts the read, and duplicates
  // are kept.
  ORVIX_RETURN_IF_ERROR(ReadStrings(n, words));
  out.clear();
  for (const auto& w : words) {
    if (w == "process") {
      out.push_back(Watchdog::kProcess);
    } else if (w == "health") {
      out.push_back(Watchdog::kHealth);
    } else {
      return base::Errorf("invalid watchdog type: %v", w);
    }
  }
  return {};
}

base::Status ReadExecutable(const YAML::Node& n, ExecutableStarter& out) {
  return DecodeFields(
      n, "ExecutableStarter",
      {{"exe", [&](const YAML::Node& v) { return ReadString(v, out.Binary); }},
       {"args", [&](const YAML::Node& v) { return ReadStrings(v, out.Arguments); }},
       {"dir", [&](const YAML::Node& v) { return ReadString(v, out.Directory); }},
       {"env", [&](const YAML::Node& v) { return ReadStrings(v, out.EnvironmentVariables); }},
       {"certificates", [&](const YAML::Node& v) { return ReadString(v, out.Certificates); }},
       {"watchdogs", [&](const YAML::Node& v) { return ReadWatchdogs(v, out.Watchdogs); }}});
}

base::Status ReadStarter(const YAML::Node& n, Starter& out) {
  return DecodeFields(n, "Starter", {{"executable", [&](const YAML::Node& v) -> base::Status {
                                        // An explicit null clears the executable; any other value
                                        // replaces it with a freshly read one.
                                        if (IsAbsent(v)) {
                                          out.Executable.reset();
                                          return {};
                                        }
                                        out.Executable.emplace();
                                        return ReadExecutable(v, *out.Executable);
                                      }}});
}

base::Status ReadProfile(const YAML::Node& n, Profile& out) {
  return DecodeFields(
      n, "Profile",
      {{"name", [&](const YAML::Node& v) { return ReadString(v, out.Name); }},
       {"constraints", [&](const YAML::Node& v) { return ReadConstraints(v, out.Constraints); }},
       {"preinstallation",
        [&](const YAML::Node& v) {
          return ReadList<Preinstallation>(v, "Preinstallation", out.Preinstallation,
                                           ReadPreinstallation);
        }},
       {"dependencies",
        [&](const YAML::Node& v) {
          return ReadList<Dependency>(v, "Dependency", out.Dependencies, ReadDependency);
        }},
       {"installation",
        [&](const YAML::Node& v) {
          return ReadList<Installation>(v, "Installation", out.Installation, ReadInstallation);
        }},
       {"starters", [&](const YAML::Node& v) {
          return ReadList<Starter>(v, "Starter", out.Starters, ReadStarter);
        }}});
}

// ---------------------------------------------------------------------------------------------
// Encoding

// Text that a reader would take for a number, boolean or null is quoted, and so is text with
// control characters or surrounding blanks, which a plain scalar would lose.
bool NeedsQuotes(const std::string& s) {
  // This also covers the empty string, which classifies as null. It returns before front() and
  // back() below, which must not be called on empty text. "true", "12" and "null" are quoted here
  // too.
  if (ClassifyPlain(s) != ScalarKind::kString) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Leading or trailing spaces and tabs would be stripped from a plain scalar, so they force
  // quotes.
  return blank(s.front()) || blank(s.back());
}

void EmitString(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

// After a long key the emitter keeps writing "? " keys unless told otherwise.
void EmitKey(YAML::Emitter& out, const char* key) {
  // Auto cancels a LongKey set for an earlier constraint key.
  out << YAML::Auto << YAML::Key << key << YAML::Value;
}

void EmitStrings(YAML::Emitter& out, const std::vector<std::string>& items) {
  // A non-empty list is written in block form, one item per line.
  if (items.empty()) out << YAML::Flow;  // "[]" on the key's line
  out << YAML::BeginSeq;
  for (const auto& s : items) EmitString(out, s);
  out << YAML::EndSeq;
}

void EmitConstraintValue(YAML::Emitter& out, const ConstraintValue& v) {
  switch (v.kind) {
    case ConstraintValue::Kind::kNull:
      out << YAML::Null;
      break;
    case ConstraintValue::Kind::kString:
      EmitString(out, v.text);
      break;
    case ConstraintValue::Kind::kOther:
      // The raw text of a number or bool, left unquoted so that it resolves back to the same kind.
      out << v.text;
      break;
    case ConstraintValue::Kind::kList:
      out << YAML::BeginSeq;
      for (const auto& item : v.items) EmitConstraintValue(out, item);
      out << YAML::EndSeq;
      break;
    case ConstraintValue::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& [key, child] : v.entries) {
        // An implicit key may not exceed 1024 characters; longer ones need the "? " form.
        out << (key.size() > 256 ? YAML::LongKey : YAML::Auto) << YAML::Key;
        EmitString(out, key);
        out << YAML::Value;
        EmitConstraintValue(out, child);
      }
      out << YAML::EndMap;
      break;
  }
}

void EmitExec(YAML::Emitter& out, const ExecAction& e) {
  out << YAML::BeginMap;
  EmitKey(out, "command");
  EmitString(out, e.Command);
  EmitKey(out, "args");
  EmitStrings(out, e.Args);
  EmitKey(out, "elevated");
  // All three keys are always written, so elevated: false appears explicitly.
  out << e.Elevated;
  out << YAML::EndMap;
}

base::Status EmitStarter(YAML::Emitter& out, const Starter& s) {
  out << YAML::BeginMap;
  // A starter without an executable is written as an empty mapping. That reads back without
  // touching the executable.
  if (s.Executable) {
    const ExecutableStarter& e = *s.Executable;
    EmitKey(out, "executable");
    out << YAML::BeginMap;
    if (!e.Binary.empty()) {
      EmitKey(out, "exe");
      EmitString(out, e.Binary);
    }
    if (!e.Arguments.empty()) {
      EmitKey(out, "args");
      EmitStrings(out, e.Arguments);
    }
    if (!e.Directory.empty()) {
      EmitKey(out, "dir");
      EmitString(out, e.Directory);
    }
    if (!e.EnvironmentVariables.empty()) {
      EmitKey(out, "env");
      EmitStrings(out, e.EnvironmentVariables);
    }
    if (!e.Certificates.empty()) {
      EmitKey(out, "certificates");
      EmitString(out, e.Certificates);
    }
    if (!e.Watchdogs.empty()) {
      EmitKey(out, "watchdogs");
      out << YAML::BeginSeq;
      for (Watchdog w : e.Watchdogs) {
        std::string_view type = WatchdogType(w);
        // A watchdog value outside the enum has no name. The error ends emission, and Marshal
        // passes it on without producing text.
        if (type.empty()) return base::Errorf("unknown watchdog type: %v", static_cast<int>(w));
        out << std::string(type);
      }
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return {};
}

base::Status EmitProfile(YAML::Emitter& out, const Profile& p) {
  out << YAML::BeginMap;
  if (!p.Name.empty()) {
    EmitKey(out, "name");
    EmitString(out, p.Name);
  }
  if (!p.Constraints.empty()) {
    EmitKey(out, "constraints");
    // The constraints are wrapped as a map value so that the recursive emitter can write them.
    EmitConstraintValue(out, ConstraintValue{.kind = ConstraintValue::Kind::kMap,
                                             .entries = p.Constraints.entries});
  }
  if (!p.Preinstallation.empty()) {
    EmitKey(out, "preinstallation");
    out << YAML::BeginSeq;
    for (const auto& step : p.Preinstallation) {
      out << YAML::BeginMap;
      // ReadStep accepts exactly one key per step. For the output to parse back, at most one of
      // Download and Exec may be set.
      if (step.Download) {
        const Download& d = *step.Download;
        EmitKey(out, "download");
        out << YAML::BeginMap;
        EmitKey(out, "target");
        EmitString(out, d.Target);
        // The url key is left out when empty, just as ReadDownload skips validation for an empty
        // URL.
        if (!d.URL.empty()) {
          EmitKey(out, "url");
          EmitString(out, d.URL);
        }
        EmitKey(out, "artifact");
        EmitString(out, d.Artifact);
        out << YAML::EndMap;
      }
      if (step.Exec) {
        EmitKey(out, "exec");
        EmitExec(out, *step.Exec);
      }
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!p.Dependencies.empty()) {
    EmitKey(out, "dependencies");
    out << YAML::BeginSeq;
    for (const auto& d : p.Dependencies) {
      out << YAML::BeginMap;
      if (!d.ID.empty()) {  // an empty identifier would not read back
        EmitKey(out, "id");
        EmitString(out, d.ID.str());
      }
      EmitKey(out, "version");
      // The version is always written. Parse accepts it only if this text trims to "*".
      EmitString(out, d.Version.String());
      EmitKey(out, "force-stop");
      out << d.ForceStop;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!p.Installation.empty()) {
    EmitKey(out, "installation");
    out << YAML::BeginSeq;
    for (const auto& step : p.Installation) {
      out << YAML::BeginMap;
      if (step.Exec) {
        EmitKey(out, "exec");
        EmitExec(out, *step.Exec);
      }
      if (step.Unzip) {
        EmitKey(out, "unzip");
        out << YAML::BeginMap;
        EmitKey(out, "zip");
        EmitString(out, step.Unzip->Zip);
        EmitKey(out, "dir");
        EmitString(out, step.Unzip->Dir);
        out << YAML::EndMap;
      }
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!p.Starters.empty()) {
    EmitKey(out, "starters");
    out << YAML::BeginSeq;
    for (const auto& s : p.Starters) ORVIX_RETURN_IF_ERROR(EmitStarter(out, s));
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  return {};
}

// Folds one truth value into the running one.
void Fold(bool& acc, bool value, bool conjunction) {
  // With conjunction, the values are ANDed together; otherwise they are ORed.
  acc = conjunction ? (acc && value) : (acc || value);
}

// Folds every entry at one level with the same operator, starting from start. The top level and
// "all" groups start at true with AND; "any" groups start at false with OR. An empty level returns
// start unchanged.
bool Evaluate(const std::vector<std::pair<std::string, ConstraintValue>>& entries,
              const Attributes& attributes, bool start, bool conjunction) {
  using Kind = ConstraintValue::Kind;
  bool acc = start;
  for (const auto& [key, value] : entries) {
    // A group counts only if it is a non-empty mapping. Otherwise "all" folds in true, while "any"
    // and "none" fold in false.
    bool group = value.kind == Kind::kMap && !value.entries.empty();
    if (key == "all") {
      Fold(acc, group ? Evaluate(value.entries, attributes, true, true) : true, conjunction);
    } else if (key == "any") {
      Fold(acc, group ? Evaluate(value.entries, attributes, false, false) : false, conjunction);
    } else if (key == "none") {
      // "none" folds in the negation of the AND of its entries. For example, with os=linux and
      // arch=amd64, none: {os: linux, arch: arm64} gives !(true && false), which is true.
      Fold(acc, group ? !Evaluate(value.entries, attributes, true, true) : false, conjunction);
    } else {
      auto it = attributes.find(key);
      // A missing attribute compares as the empty string.
      const std::string actual = it == attributes.end() ? "" : it->second;
      if (value.kind == Kind::kList) {
        // Each list item is folded with this level's operator. At the top level, with arch=amd64,
        // arch: [amd64, arm64] gives true && false, which is false; inside "any" the same list
        // gives true. An empty list folds nothing.
        for (const auto& item : value.items) {
          Fold(acc, item.kind == Kind::kString && item.text == actual, conjunction);
        }
      } else {
        // Only text values can match. A number or bool stored under kOther never equals an
        // attribute, even if the text is the same.
        Fold(acc, value.kind == Kind::kString && value.text == actual, conjunction);
      }
    }
  }
  return acc;
}

}  // namespace

bool Constraints::Holds(const Attributes& attributes) const {
  // Constraints with no entries hold for any attributes.
  return Evaluate(entries, attributes, true, true);
}

std::string_view WatchdogType(Watchdog w) {
  switch (w) {
    case Watchdog::kProcess:
      return "process";
    case Watchdog::kHealth:
      return "health";
  }
  // Reached only for values outside the enum. EmitStarter treats the empty result as an error.
  return "";
}

core::Command ExecutableStarter::Command(core::LineHandler stdout_handler,
                                         core::LineHandler stderr_handler) const {
  core::Command cmd(Binary, Arguments);
  cmd.set_dir(Directory);
  std::vector<std::string> env;
  // The inherited environment comes first and the manifest's "env" entries are appended after it.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), EnvironmentVariables.begin(), EnvironmentVariables.end());
  cmd.set_env(std::move(env));
  cmd.set_stdout_handler(std::move(stdout_handler));
  cmd.set_stderr_handler(std::move(stderr_handler));
  return cmd;
}

bool ExecutableStarter::HasProcessWatchdog() const {
  return std::find(Watchdogs.begin(), Watchdogs.end(), Watchdog::kProcess) != Watchdogs.end();
}

bool ExecutableStarter::HasHealthWatchdog() const {
  return std::find(Watchdogs.begin(), Watchdogs.end(), Watchdog::kHealth) != Watchdogs.end();
}

bool Manifest::operator==(const Manifest& o) const {
  // Versions are compared by their printed text. The has_value test keeps an absent version
  // distinct from one whose text is empty.
  auto version_text = [](const std::optional<semver::Version>& v) {
    return v ? v->String() : std::string();
  };
  return SchemaVersion == o.SchemaVersion && ID == o.ID && DisplayName == o.DisplayName &&
         Version.has_value() == o.Version.has_value() &&
         version_text(Version) == version_text(o.Version) &&
         SubscribeMessageTopics == o.SubscribeMessageTopics && Profiles == o.Profiles;
}

base::Result<Manifest> Parse(std::string_view bytes) {
  // The encoding is checked before loading, so broken or control bytes fail here instead of being
  // replaced by the reader.
  ORVIX_RETURN_IF_ERROR(CheckPrintableUtf8(bytes));
  YAML::Node root;
  try {
    // Read in place: YAML::Load of a string would copy the text twice more.
    ViewBuffer buffer(bytes);
    std::istream in(&buffer);
    root = YAML::Load(in);
  } catch (const YAML::Exception& e) {
    // Reader errors become ordinary errors carrying the reader's message.
    return base::Error("yaml: " + std::string(e.what()));
  }
  ORVIX_RETURN_IF_ERROR(yaml::CheckStrict(root));

  Manifest m;
  std::string version;
  bool have_profiles = false;
  ORVIX_RETURN_IF_ERROR(DecodeFields(
      root, "Manifest",
      {{"schema-version", [&](const YAML::Node& v) { return ReadString(v, m.SchemaVersion); }},
       {"id", [&](const YAML::Node& v) { return ReadID(v, m.ID); }},
       {"display-name", [&](const YAML::Node& v) { return ReadString(v, m.DisplayName); }},
       {"version", [&](const YAML::Node& v) { return ReadString(v, version); }},
       {"subscribe-message-topics",
        [&](const YAML::Node& v) { return ReadStrings(v, m.SubscribeMessageTopics); }},
       {"profiles", [&](const YAML::Node& v) {
          // A profiles key set to null counts as missing, while an empty list counts as present.
          have_profiles = !IsAbsent(v);
          return ReadList<Profile>(v, "Profile", m.Profiles, ReadProfile);
        }}}));
  // The version is parsed only after every field is decoded. With no version key it parses the
  // empty string.
  auto v = semver::Version::Parse(version);
  if (!v) return base::Errorf("parsing version from string %v: %w", version, v.error());
  m.Version = std::move(v).value();
  // This check comes after the version check, so a bad version is reported before missing
  // profiles.
  if (!have_profiles) return base::Error("profiles section cannot be empty");
  return m;
}

base::Result<std::string> Marshal(const Manifest& m) {
  // Refused up front, because Parse rejects a manifest without a version and the output must parse
  // back.
  if (!m.Version) return base::Error("manifest version is missing");
  YAML::Emitter out;
  out << YAML::BeginMap;
  EmitKey(out, "schema-version");
  EmitString(out, m.SchemaVersion);
  if (!m.ID.empty()) {
    EmitKey(out, "id");
    EmitString(out, m.ID.str());
  }
  EmitKey(out, "display-name");
  EmitString(out, m.DisplayName);
  EmitKey(out, "version");
  EmitString(out, m.Version->String());
  if (!m.SubscribeMessageTopics.empty()) {
    EmitKey(out, "subscribe-message-topics");
    EmitStrings(out, m.SubscribeMessageTopics);
  }
  // profiles is always written, even when empty, because Parse refuses a manifest that lacks the
  // key.
  EmitKey(out, "profiles");
  out << YAML::BeginSeq;
  for (const auto& p : m.Profiles) ORVIX_RETURN_IF_ERROR(EmitProfile(out, p));
  out << YAML::EndSeq;
  out << YAML::EndMap;
  // The emitter records misuse, such as unbalanced Begin/End calls, instead of throwing, so its
  // state is checked once at the end.
  if (!out.good()) return base::Error("yaml: " + out.GetLastError());
  std::string text = out.c_str();
  // The output is made to end with a newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Deep-copies by marshaling and parsing back. Anything Marshal refuses, or whose output Parse
// rejects, makes the clone fail.
base::Result<Manifest> Clone(const Manifest& m) {
  auto text = Marshal(m);
  if (!text) return text.error().Wrap("failed to clone manifest");
  auto copy = Parse(*text);
  if (!copy) return copy.error().Wrap("failed to clone manifest");
  return copy;
}

// Returns copies of every matching profile, in manifest order.
std::vector<Profile> ResolveProfiles(const Manifest& m, const Attributes& attributes) {
  std::vector<Profile> out;
  for (const auto& p : m.Profiles) {
    if (p.Constraints.Holds(attributes)) out.push_back(p);
  }
  return out;
}

ProfileMatch ResolveProfile(const Manifest& m, const Attributes& attributes) {
  ProfileMatch match;
  for (const auto& p : m.Profiles) {
    if (!p.Constraints.Holds(attributes)) continue;
    // Counts every match but keeps only the first. With three matching profiles, count is 3 and
    // profile is the first of them.
    if (match.count++ == 0) match.profile = p;
  }
  return match;
}

// Fixed at compile time from the target architecture, not from the machine the program runs on.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Attributes GetSystemAttributes(std::string_view pkgmgr, std::string_view service_manager) {
  // os is always "linux". The other two values are passed through as given.
  return {{"os", "linux"},
          {"arch", std::string(BuildArch())},
          {"pkgmgr", std::string(pkgmgr)},
          {"service-manager", std::string(service_manager)}};
}

std::string HashCmd(const ExecAction& action) {
  // The hashed text is the command, one space, then the args joined by single spaces. For example,
  // "sh" with ["-c", "x"] hashes "sh -c x", and "sh" with no args hashes "sh " with its trailing
  // space.
  std::string text = action.Command + " ";
  for (size_t i = 0; i < action.Args.size(); ++i) {
    if (i) text += ' ';
    text += action.Args[i];
  }
  return core::Sha256Hex(text);
}

}  // namespace orvix::manifest
