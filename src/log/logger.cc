/*
 * Implements the structured logger. Each entry has a level, a message and keyed fields. A
 * formatter turns an entry into one text line or one JSON object, and a writer receives the
 * result. Entry collects fields, by copy or in place, and passes them to StructuredLogger::Write,
 * which filters by level, formats outside its mutex and writes under it. A single global, created
 * on first use, holds the accessor that Logger() calls and the flag that decides whether
 * PerfLogger() returns the current logger or a discarding one.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <shared_mutex>

namespace orvix::log {
namespace {

// Indexed by the numeric Level value, so the order must match the enum: ParseLevel casts a matched
// index back to a Level, and LevelName indexes the table with a Level.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

// Quotes the value if any byte is outside ASCII letters, digits and - . _ / @ ^ +, which includes
// every byte at or above 0x80. An empty value needs no quoting, so an empty field prints as key=
// with nothing after it.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char ch : text) {
    if (!(std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '@' ||
          ch == '^' || ch == '+') ||
        ch >= 0x80) {
      return true;
    }
  }
  return false;
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  // The separating space is added only when the line already holds something, so the first pair
  // has no leading space.
  if (!out.empty()) out += ' ';
  out.append(key).append("=");
  if (NeedsQuoting(value)) {
    out += base::Quote(value);
  } else {
    out.append(value);
  }
}

// Fields named like the fixed members are kept under "fields.<name>".
std::string FieldKey(const std::string& key) {
  if (key == "time" || key == "level" || key == "msg") return "fields." + key;
  return key;
}

// Replaces the value of an existing field with the same key in place, keeping its position;
// otherwise appends a new field after a linear scan.
void SetField(Fields& fields, std::string key, Value value) {
  for (auto& f : fields) {
    if (f.key == key) {
      f.value = std::move(value);
      return;
    }
  }
  fields.push_back(Field{std::move(key), std::move(value)});
}

}  // namespace

base::Result<Level> ParseLevel(std::string_view text) {
  // Lowercases a copy byte by byte, so "WARNING" and "Info" match; "warn" is checked as an alias
  // before the table.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "warn") return Level::kWarning;
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return base::Error("not a valid log level: " + base::Quote(text));
}

std::string_view LevelName(Level level) {
  // A Level outside the table, such as one cast from an out-of-range int, prints as "unknown"
  // instead of being used as an index.
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          // A JSON string gives its contents without quotes. Any other JSON value is dumped
          // compactly, with invalid UTF-8 replaced rather than throwing.
          return v.is_string() ? v.template get<std::string>()
                               : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, Lazy>) {
          // An empty callable gives an empty string. Otherwise the function runs on every call, so
          // a lazy value is recomputed each time an entry is formatted.
          return v ? v() : std::string();
        } else {
          return base::ToText(v);
        }
      },
      v_);
}

nlohmann::json Value::Json() const {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        // Lazy is the one alternative nlohmann::json cannot hold, so it is evaluated and stored as
        // a JSON string; the other alternatives convert directly.
        if constexpr (std::is_same_v<T, Lazy>) {
          return v ? v() : std::string();
        } else {
          return v;
        }
      },
      v_);
}

std::string FormatTimestamp(base::SysTime t) {
  auto since = t.time_since_epoch();
  // Using floor rather than truncation keeps the fraction non-negative before the epoch: -0.5 s
  // becomes -1 s plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is the offset east of UTC in seconds. 19800 becomes +05:30 (19800/3600 = 5 hours,
  // 1800/60 = 30 minutes).
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[48];
    long abs = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', abs / 3600,
                  (abs % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string TextFormatter::Format(const Record& record) const {
  std::string out;
  out.reserve(128);
  if (with_time_) AppendKeyValue(out, "time", FormatTimestamp(record.time));
  AppendKeyValue(out, "level", LevelName(record.level));
  AppendKeyValue(out, "msg", record.message);
  std::vector<const Field*> sorted;
  sorted.reserve(record.fields.size());
  for (const auto& f : record.fields) sorted.push_back(&f);
  // Keys compare in their renamed form, so a field named time sorts as fields.time, between error
  // and ok.
  std::sort(sorted.begin(), sorted.end(),
            [](const Field* a, const Field* b) { return FieldKey(a->key) < FieldKey(b->key); });
  for (const Field* f : sorted) AppendKeyValue(out, FieldKey(f->key), f->value.Text());
  out += '\n';
  return out;
}

std::string JsonFormatter::Format(const Record& record) const {
  nlohmann::json obj = nlohmann::json::object();
  // Fields go in first and the fixed members after them. FieldKey has already moved any field
  // named time, level or msg aside, so neither overwrites the other, and the json object's sorted
  // keys set the output order.
  for (const auto& f : record.fields) obj[FieldKey(f.key)] = f.value.Json();
  obj["time"] = FormatTimestamp(record.time);
  obj["level"] = LevelName(record.level);
  obj["msg"] = record.message;
  return obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

TextFieldsFormatter::TextFieldsFormatter(std::shared_ptr<const Formatter> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<TextFormatter>()) {}

std::string TextFieldsFormatter::Format(const Record& record) const {
  Fields texts;
  texts.reserve(record.fields.size());
  // Lazy values are evaluated here, once per entry. The new Record refers to this local vector,
  // which lives until the inner Format returns.
  for (const auto& f : record.fields) texts.push_back(Field{f.key, Value(f.value.Text())});
  return inner_->Format(Record{record.time, record.level, record.message, texts});
}

base::Status FdWriter::Write(std::string_view data) {
  // Loops because write may accept only part of the buffer. An interrupted call is retried, and
  // any other error stops the loop and is returned with its errno.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write log");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status TeeWriter::Write(std::string_view data) {
  base::Status first;
  for (auto& w : writers_) {
    auto s = w->Write(data);
    if (!s && first) first = s;
  }
  return first;
}

StructuredLogger::StructuredLogger(std::shared_ptr<Writer> out,
                                   std::shared_ptr<const Formatter> formatter, Level level,
                                   base::Clock& clock)
    : level_(level), clock_(clock), out_(std::move(out)), formatter_(std::move(formatter)) {}

void StructuredLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> StructuredLogger::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void StructuredLogger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

Entry StructuredLogger::WithField(std::string key, Value value) const {
  // shared_from_this needs the logger to be owned by a shared_ptr; the Entry then keeps the logger
  // alive for as long as the Entry exists.
  return Entry(shared_from_this()).WithField(std::move(key), std::move(value));
}

Entry StructuredLogger::WithFields(Fields fields) const {
  return Entry(shared_from_this()).WithFields(fields);
}

Entry StructuredLogger::WithError(const base::Error& err) const {
  return Entry(shared_from_this()).WithError(err);
}

void StructuredLogger::Log(Level level, std::string_view msg) const {
  // Record holds a reference to its fields, so one empty static list serves every call that has
  // none.
  static const Fields kNone;
  Write(level, msg, kNone);
}

void StructuredLogger::Write(Level level, std::string_view msg, const Fields& fields) const {
  // Disabled levels return before formatting, so lazy field values are never evaluated for them.
  if (!Enabled(level)) return;
  std::shared_ptr<const Formatter> formatter;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps this formatter alive during formatting even if SetFormatter
    // replaces it in the meantime.
    formatter = formatter_;
  }
  // Formatting (and lazy values) outside the lock; the write itself is one call under it.
  std::string line = formatter->Format(Record{clock_.Now(), level, msg, fields});
  std::lock_guard lock(mu_);
  // A null output drops the entry and a write error is ignored. Holding mu_ keeps entries from
  // different threads from interleaving.
  if (out_) (void)out_->Write(line);
}

Entry Entry::WithField(std::string key, Value value) const& {
  Entry e = *this;
  SetField(e.fields_, std::move(key), std::move(value));
  return e;
}

// Changes this entry in place and moves it out, so a chain of calls on a temporary does not copy
// the fields at each step.
Entry Entry::WithField(std::string key, Value value) && {
  SetField(fields_, std::move(key), std::move(value));
  return std::move(*this);
}

Entry Entry::WithFields(const Fields& fields) const& {
  Entry e = *this;
  for (const auto& f : fields) SetField(e.fields_, f.key, f.value);
  return e;
}

Entry Entry::WithError(const base::Error& err) const& { return WithField("error", err); }
Entry Entry::WithError(const base::Error& err) && {
  return std::move(*this).WithField("error", err);
}

namespace {

// Allocated once and never deleted, so it remains valid while other static objects are being
// destroyed.
struct Global {
  std::shared_mutex mu;
  std::function<std::shared_ptr<StructuredLogger>()> accessor;
  std::atomic<bool> perf_enabled{false};
};

Global& G() {
  static Global* g = [] {
    auto* global = new Global();
    auto initial = NewDefaultLogger();
    global->accessor = [initial] { return initial; };
    return global;
  }();
  return *g;
}

}  // namespace

std::shared_ptr<StructuredLogger> NewDefaultLogger() {
  return std::make_shared<StructuredLogger>(std::make_shared<FdWriter>(2),
                                            std::make_shared<TextFieldsFormatter>(), Level::kTrace);
}

std::shared_ptr<StructuredLogger> Logger() {
  Global& g = G();
  std::shared_lock lock(g.mu);
  // The accessor runs under the shared lock, so it must not call SetLogger, which would wait for
  // the exclusive lock while this thread still holds the shared one.
  return g.accessor();
}

void SetLogger(std::function<std::shared_ptr<StructuredLogger>()> accessor) {
  Global& g = G();
  std::unique_lock lock(g.mu);
  g.accessor = std::move(accessor);
}

std::shared_ptr<StructuredLogger> PerfLogger() {
  // When disabled, returns one shared level-info logger that still formats entries at info and
  // above and then discards them; SetLevel on it affects every later caller.
  if (G().perf_enabled.load()) return Logger();
  static const auto discard = std::make_shared<StructuredLogger>(
      std::make_shared<DiscardWriter>(), std::make_shared<TextFormatter>(), Level::kInfo);
  return discard;
}

void SetPerfLoggerEnabled(bool enabled) { G().perf_enabled.store(enabled); }

std::string AccessTokenForLogs(std::string_view token) {
  if (token.empty()) return "";
  // Tokens of 63 characters or fewer are masked completely. A 64-character token starting abcde
  // yields abcde[...].
  if (token.size() < 64) return "[***]";
  return std::string(token.substr(0, 5)) + "[...]";
}

Value DeferredDuration(base::SteadyTime start, base::Clock& clock) {
  // The clock is captured by reference, so it must outlive this Value and every copy of it.
  return Value::OfLazy([start, &clock] { return base::FormatDuration(clock.SteadyNow() - start); });
}

}  // namespace orvix::log
