/*
 * Parses command-line options. A FlagSet registers named options bound to string, int or bool
 * variables. Parse then walks the arguments with ParseOne until the first non-option, setting each
 * bound variable and recording it as set. Errors go through Fail, which prints the message and the
 * usage to Output before returning it; a help request returns ErrHelp instead. Depending on the
 * chosen error handling, Parse returns the failure or exits the process.
 */
#include "cli/flags.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include "base/strings.h"

namespace orvix::cli {
namespace {

base::Error ParseError() { return base::Error("parse error"); }
base::Error RangeError() { return base::Error("value out of range"); }

// Help texts may span lines; continuation lines line up under the first.
std::string IndentContinuations(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // The tab after the indent matches the "    \t" that PrintDefaults puts before the first help
    // line.
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

const base::Error& ErrHelp() {
  // One immutable value, so that Error::Is recognises it by identity.
  static const base::Error kHelp("flag: help requested");
  return kHelp;
}

base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  // Any other spelling, such as "yes" or the empty text, fails.
  return base::Errorf("parsing %q: invalid syntax", text);
}

base::Result<int> ParseInt(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // The sign is taken before the prefix, so "-0x10" gives -16.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. A leading 0 followed by anything but x, o or b means octal, so "010"
  // is 8 and "08" fails to parse.
  if (rest.size() >= 2 && rest[0] == '0') {
    switch (rest[1]) {
      case 'x':
      case 'X':
        base = 16;
        rest.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        rest.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        rest.remove_prefix(2);
        break;
      default:
        base = 8;
        rest.remove_prefix(1);
        break;
    }
  }
  // from_chars would accept a second sign after the prefix; only digits may follow.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return ParseError();
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, base);
  // Trailing characters fail as a parse error before any range check, so "12a" never reports
  // range. A run of digits that fills the input but overflows reports out of range.
  if (end != rest.data() + rest.size()) return ParseError();
  if (ec == std::errc::result_out_of_range) return RangeError();
  if (ec != std::errc()) return ParseError();
  // The limit is INT_MAX, or INT_MAX + 1 for a negative number, so that the int minimum itself
  // parses.
  const uint64_t limit = negative ? uint64_t{std::numeric_limits<int>::max()} + 1
                                  : uint64_t{std::numeric_limits<int>::max()};
  if (magnitude > limit) return RangeError();
  // Negating in 64 bits keeps INT_MAX + 1 from overflowing int before the cast.
  if (negative) return static_cast<int>(-static_cast<int64_t>(magnitude));
  return static_cast<int>(magnitude);
}

Flag::Flag(std::string name, std::string usage, Target target)
    : name_(std::move(name)), usage_(std::move(usage)), target_(target) {
  // The default is the bound variable's value at registration, which is why the Var methods assign
  // it before calling Register.
  default_value_ = Value();
}

std::string Flag::Value() const {
  return std::visit([](auto* p) { return base::ToText(*p); }, target_);
}

std::string_view Flag::TypeName() const {
  if (std::holds_alternative<std::string*>(target_)) return "string";
  if (std::holds_alternative<int*>(target_)) return "int";
  // Bools report no type name, so PrintDefaults shows them as "-v" alone.
  return "";
}

base::Status Flag::Set(std::string_view text) const {
  if (auto* s = std::get_if<std::string*>(&target_)) {
    **s = std::string(text);
    return {};
  }
  if (auto* i = std::get_if<int*>(&target_)) {
    ORVIX_ASSIGN_OR_RETURN(**i, ParseInt(text));
    return {};
  }
  // Any target that is neither string nor int is read as bool.
  ORVIX_ASSIGN_OR_RETURN(*std::get<bool*>(target_), ParseBool(text));
  return {};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

void FlagSet::Register(std::string name, std::string usage, Flag::Target target) {
  // A repeated name keeps the first definition and is only noted; the next Parse then fails with
  // "flag redefined".
  if (formal_.contains(name)) {
    redefined_.push_back(std::move(name));
    return;
  }
  Flag flag(name, std::move(usage), target);
  formal_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = std::move(value);
  Register(std::move(name), std::move(usage), target);
}

void FlagSet::IntVar(int* target, std::string name, int value, std::string usage) {
  *target = value;
  Register(std::move(name), std::move(usage), target);
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  Register(std::move(name), std::move(usage), target);
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  std::string* p = &own_strings_.emplace_back();
  StringVar(p, std::move(name), std::move(value), std::move(usage));
  return p;
}

int* FlagSet::Int(std::string name, int value, std::string usage) {
  int* p = &own_ints_.emplace_back();
  IntVar(p, std::move(name), value, std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  bool* p = &own_bools_.emplace_back();
  BoolVar(p, std::move(name), value, std::move(usage));
  return p;
}

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

void FlagSet::PrintUsage() const {
  std::ostream& out = Output();
  // A custom usage replaces both the heading and the defaults listing.
  if (usage_) {
    usage_(out);
  } else {
    if (name_.empty()) {
      out << "Usage:\n";
    } else {
      out << "Usage of " << name_ << ":\n";
    }
    PrintDefaults(out);
  }
  out.flush();
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    if (!flag.TypeName().empty()) line += " " + std::string(flag.TypeName());
    // A one-letter option without a type fits its help text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentContinuations(flag.usage());
    const std::string& def = flag.default_value();
    // Defaults that are empty, "0" or "false" are omitted; string defaults are quoted, giving for
    // example (default "x").
    bool zero = def.empty() || def == "0" || def == "false";
    if (!zero) {
      line += std::holds_alternative<std::string*>(flag.target_)
                  ? " (default " + base::Quote(def) + ")"
                  : " (default " + def + ")";
    }
    out << line << '\n';
  }
}

base::Error FlagSet::Fail(std::string message) const {
  Output() << message << '\n';
  PrintUsage();
  return base::Error(std::move(message));
}

base::Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, size_t* pos) {
  // Parsing stops without consuming at the end of the arguments, at a non-dash argument or at a
  // lone "-"; these stay positional.
  if (*pos >= args.size()) return false;
  const std::string& arg = args[*pos];
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is dropped
      ++*pos;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Three or more dashes, or an empty name before "=", are syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + arg);
  }
  ++*pos;
  bool has_value = false;
  std::string_view value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // help and h act as help requests only when no option of that name is registered, because
    // registered names are looked up first.
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp();
    }
    return Fail(base::Sprintf("flag provided but not defined: -%s", name));
  }
  const Flag& flag = it->second;
  if (flag.IsBool()) {
    // A bool never consumes the next argument. "-v false" sets true and leaves "false" as the
    // first positional argument, which ends option parsing.
    if (!has_value) value = "true";
    if (auto s = flag.Set(value); !s) {
      return Fail(base::Sprintf("invalid boolean value %q for -%s: %v", value, name, s.error()));
    }
  } else {
    if (!has_value) {
      if (*pos >= args.size()) return Fail(base::Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken even when it starts with a dash, as in "-n -5".
      value = args[*pos];
      ++*pos;
    }
    if (auto s = flag.Set(value); !s) {
      return Fail(base::Sprintf("invalid value %q for flag -%s: %v", value, name, s.error()));
    }
  }
  // actual_ is what WasSet and Visit consult.
  actual_.emplace(name);
  return true;
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  base::Status status;
  // A redefinition fails the whole parse before any argument is read, and args_ is left as it was.
  if (!redefined_.empty()) {
    status = Fail(base::Sprintf("flag redefined: %s", redefined_.front()));
  } else {
    size_t pos = 0;
    while (true) {
      auto more = ParseOne(args, &pos);
      if (!more) {
        status = more.error();
        break;
      }
      if (!*more) break;
    }
    // The remaining arguments start where parsing stopped; "-value v rest" leaves "rest". After
    // "--", the separator itself is excluded.
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  }
  if (!status.ok() && handling_ == ErrorHandling::kExitOnError) {
    // The process exits with 0 for a help request and 2 for any other error.
    std::exit(status.error().Is(ErrHelp()) ? 0 : 2);
  }
  return status;
}

bool FlagSet::WasSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Only options that were set are visited, in actual_'s iteration order.
  for (const auto& name : actual_) fn(formal_.find(name)->second);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Unlike parsing, this Set prints nothing on failure; on success it marks the option as set.
base::Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return base::Errorf("no such flag -%s", name);
  ORVIX_RETURN_IF_ERROR(it->second.Set(value));
  actual_.emplace(name);
  return {};
}

}  // namespace orvix::cli
