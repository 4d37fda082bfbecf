// The process-wide structured logger: a message, a level and ordered named fields per entry.
//
//   log::Logger()->WithField("path", p).WithError(err).Error("Could not read file");
//
// The accessor `Logger()` yields the current logger; `SetLogger` replaces the accessor.
#ifndef ORVIX_LOG_LOGGER_H_
#define ORVIX_LOG_LOGGER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "base/strings.h"

namespace orvix::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Case-insensitive; "warn" is accepted for warning. Fails with "not a valid log level: %q".
base::Result<Level> ParseLevel(std::string_view text);
// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// The value of a field. Numbers and booleans keep their type for the JSON form; everything
// else is text. A lazy value is computed only when an entry is formatted.
class Value {
 public:
  using Lazy = std::function<std::string()>;

  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}               // NOLINT
  Value(bool b) : v_(b) {}                                   // NOLINT
  Value(double d) : v_(d) {}                                 // NOLINT
  Value(const base::Error& e) : v_(e.Text()) {}              // NOLINT
  Value(const base::Status& s) : v_(base::StatusText(s)) {}  // NOLINT
  Value(nlohmann::json j) : v_(std::move(j)) {}              // NOLINT
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) Value(T i) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  template <typename T>
  Value(const std::vector<T>& items) : v_(base::ToText(items)) {}  // NOLINT
  static Value OfLazy(Lazy fn) {
    Value v("");
    v.v_ = std::move(fn);
    return v;
  }

  // The text form ("%v"): strings as they are, JSON values in compact JSON.
  std::string Text() const;
  nlohmann::json Json() const;
  bool IsText() const { return std::holds_alternative<std::string>(v_); }

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, nlohmann::json, Lazy> v_;
};

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

struct Record {
  base::SysTime time;
  Level level;
  std::string_view message;
  const Fields& fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One entry, including its line break.
  virtual std::string Format(const Record& record) const = 0;
};

// time=... level=... msg=... then the fields as key=value in ascending key order; values with
// characters other than letters, digits and - . _ / @ ^ + are quoted with escapes.
class TextFormatter : public Formatter {
 public:
  // Without the time key when `with_time` is false (short-lived tools writing to a terminal).
  explicit TextFormatter(bool with_time = true) : with_time_(with_time) {}
  std::string Format(const Record& record) const override;

 private:
  bool with_time_;
};

// One indented JSON object per entry with the members time, level, msg and the fields.
class JsonFormatter : public Formatter {
 public:
  std::string Format(const Record& record) const override;
};

// Turns every field value into its text, then hands the entry to the wrapped formatter (the
// text formatter when none is given).
class TextFieldsFormatter : public Formatter {
 public:
  explicit TextFieldsFormatter(std::shared_ptr<const Formatter> inner = nullptr);
  std::string Format(const Record& record) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in local time, "Z" for UTC.
std::string FormatTimestamp(base::SysTime t);

// Where formatted entries go. Write is called under the logger's lock, one whole entry a call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// Writes to a file descriptor (standard error by default).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd = 2) : fd_(fd) {}
  base::Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Writes every entry to each writer in order.
class TeeWriter : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  base::Status Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Discards everything.
class DiscardWriter : public Writer {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

class Entry;

class StructuredLogger : public std::enable_shared_from_this<StructuredLogger> {
 public:
  StructuredLogger(std::shared_ptr<Writer> out, std::shared_ptr<const Formatter> formatter,
                   Level level, base::Clock& clock = base::SystemClock());

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= static_cast<int>(this->level());
  }
  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> output() const;
  void SetFormatter(std::shared_ptr<const Formatter> formatter);

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(Fields fields) const;
  Entry WithError(const base::Error& err) const;

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }

  // Formats and writes one entry when the level is enabled. A failed write loses the entry.
  void Write(Level level, std::string_view msg, const Fields& fields) const;

 private:
  std::atomic<Level> level_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards out_ and formatter_, and serialises writes
  std::shared_ptr<Writer> out_;
  std::shared_ptr<const Formatter> formatter_;
};

// A logger together with fields to attach to the entries written through it.
class Entry {
 public:
  explicit Entry(std::shared_ptr<const StructuredLogger> logger, Fields fields = {})
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  Entry WithField(std::string key, Value value) const&;
  Entry WithField(std::string key, Value value) &&;
  Entry WithFields(const Fields& fields) const&;
  Entry WithError(const base::Error& err) const&;
  Entry WithError(const base::Error& err) &&;
  const Fields& fields() const { return fields_; }

  void Log(Level level, std::string_view msg) const { logger_->Write(level, msg, fields_); }
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  Fields fields_;
};

// The current logger. At program start it writes text to standard error at level trace.
std::shared_ptr<StructuredLogger> Logger();
// Replaces the accessor that `Logger` calls.
void SetLogger(std::function<std::shared_ptr<StructuredLogger>()> accessor);
// The current logger when performance logging is on, else a level-info logger that discards.
std::shared_ptr<StructuredLogger> PerfLogger();
void SetPerfLoggerEnabled(bool enabled);

// A new logger with the program-start defaults: text to standard error at level trace.
std::shared_ptr<StructuredLogger> NewDefaultLogger();

// How a token may appear in logs and diagnostics: "" for none, "[***]" below 64 characters,
// else its first five characters followed by "[...]".
std::string AccessTokenForLogs(std::string_view token);

// A field value showing the time elapsed since `start`, computed when the entry is formatted.
Value DeferredDuration(base::SteadyTime start, base::Clock& clock = base::SystemClock());

}  // namespace orvix::log

#endif  // ORVIX_LOG_LOGGER_H_
