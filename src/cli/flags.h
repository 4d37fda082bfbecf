// Command-line options of the programs' commands.
//
// Every command owns a FlagSet, registers its options bound to its own variables and parses the
// arguments that follow the command word:
//
//   FlagSet flags("start");
//   flags.StringVar(&opts.work_dir, "work-dir", "", "Set working directory path");
//   flags.BoolVar(&opts.to_stdout, "log-to-stdout", false, "Also log to stdout");
//   if (auto s = flags.Parse(args); !s) return s;  // ErrHelp() when help was asked for
//
// Syntax: "-name value", "-name=value", and the same with two dashes. A boolean option never takes
// the next argument: it is switched on by its name alone or set with "-name=<boolean>". Parsing
// stops before the first argument that is not an option (a lone "-" is not one) and after "--";
// the rest is Args().
#ifndef ORVIX_CLI_FLAGS_H_
#define ORVIX_CLI_FLAGS_H_

#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace orvix::cli {

// What Parse does after a failure: return the error, or end the process (status 0 after a help
// request, 2 otherwise) for programs that have nothing to clean up.
enum class ErrorHandling { kContinueOnError, kExitOnError };

// The error Parse returns after printing the usage for "-h", "-help" or "--help" (unless the
// command defines an option of that name). Recognise it with Error::Is.
const base::Error& ErrHelp();

// The boolean spellings: 1 t T TRUE true True and 0 f F FALSE false False; nothing else, not
// even the empty text. Fails with `parsing "<text>": invalid syntax`.
base::Result<bool> ParseBool(std::string_view text);

// A whole number with an optional sign, in decimal or with a 0x, 0o, 0b or leading-0 prefix.
// Fails with "parse error" or "value out of range".
base::Result<int> ParseInt(std::string_view text);

// One registered option.
class Flag {
 public:
  const std::string& name() const { return name_; }
  // The help text.
  const std::string& usage() const { return usage_; }
  // The default value as text.
  const std::string& default_value() const { return default_value_; }
  // The current value as text.
  std::string Value() const;
  bool IsBool() const { return std::holds_alternative<bool*>(target_); }
  // "string", "int", or "" for booleans (they take no value argument).
  std::string_view TypeName() const;

 private:
  friend class FlagSet;
  using Target = std::variant<std::string*, int*, bool*>;
  Flag(std::string name, std::string usage, Target target);
  // Stores the value; fails with the reason the text is not a value of the option's type.
  base::Status Set(std::string_view text) const;

  std::string name_;
  std::string usage_;
  std::string default_value_;
  Target target_;
};

class FlagSet {
 public:
  // Output goes to standard error until SetOutput.
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  // The options point into the caller's variables, so a set is not copied.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  ErrorHandling error_handling() const { return handling_; }

  // Registers an option that stores into *target, which is set to `value` now. Registering a
  // name twice makes Parse fail with "flag redefined: <name>".
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);
  void IntVar(int* target, std::string name, int value, std::string usage);
  void BoolVar(bool* target, std::string name, bool value, std::string usage);
  // The same with a variable owned by the set; the pointer stays valid as long as the set.
  std::string* String(std::string name, std::string value, std::string usage);
  int* Int(std::string name, int value, std::string usage);
  bool* Bool(std::string name, bool value, std::string usage);

  // Parses the arguments that follow the command word; call once. On an error the message and
  // the usage are printed to the output; on a help request only the usage, and ErrHelp() is
  // returned.
  base::Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, "" beyond the end.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Options given on the command line (or through Set), as opposed to left at their defaults.
  bool WasSet(std::string_view name) const;
  size_t NFlagsSet() const { return actual_.size(); }
  // Calls fn for every option that was set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls fn for every option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // The option of that name, nullptr when none.
  const Flag* Lookup(std::string_view name) const;
  // Sets an option as if it had been given; fails with "no such flag -<name>" or the value's
  // error.
  base::Status Set(std::string_view name, std::string_view value);

  // Where messages and the usage go; nullptr restores standard error.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;
  // The usage printer, given the output. Without one, "Usage of <name>:" and PrintDefaults.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }
  // Every option with its type, help text and non-zero default, in name order.
  void PrintDefaults(std::ostream& out) const;

 private:
  void Register(std::string name, std::string usage, Flag::Target target);
  void PrintUsage() const;
  // Prints the message and the usage, and returns the message as an error.
  base::Error Fail(std::string message) const;
  // Parses the option at args[*pos]; false (with success) when options have ended.
  base::Result<bool> ParseOne(const std::vector<std::string>& args, size_t* pos);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> redefined_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
  std::function<void(std::ostream&)> usage_;
  // Variables of String, Int and Bool; a deque keeps their addresses when it grows.
  std::deque<std::string> own_strings_;
  std::deque<int> own_ints_;
  std::deque<bool> own_bools_;
};

}  // namespace orvix::cli

#endif  // ORVIX_CLI_FLAGS_H_
