// Test support: routes the process-wide logger into memory for the lifetime of the object.
#ifndef ORVIX_LOG_CAPTURE_H_
#define ORVIX_LOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>

#include "log/logger.h"

namespace orvix::log {

class LogCapture {
 public:
  // Records whatever Logger() returns now, then points the global accessor at a new logger writing
  // into the in-memory sink, with field values turned into text by default.
  explicit LogCapture(Level level = Level::kTrace, std::shared_ptr<const Formatter> formatter =
                                                       std::make_shared<TextFieldsFormatter>())
      : previous_(Logger()),
        sink_(std::make_shared<Sink>()),
        logger_(std::make_shared<StructuredLogger>(sink_, std::move(formatter), level)) {
    SetLogger([l = logger_] { return l; });
  }
  ~LogCapture() {
    // Restores the logger object captured at construction rather than the earlier accessor, so an
    // accessor that produced a different logger per call is replaced by a fixed one.
    SetLogger([p = previous_] { return p; });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy of everything written so far.
  std::string Text() const { return sink_->Text(); }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  const std::shared_ptr<StructuredLogger>& logger() const { return logger_; }

 private:
  // Appends each whole entry under its own mutex, so Text() can be read while other threads are
  // still logging.
  class Sink : public Writer {
   public:
    base::Status Write(std::string_view data) override {
      std::lock_guard lock(mu_);
      text_.append(data);
      return {};
    }
    std::string Text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };

  std::shared_ptr<StructuredLogger> previous_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<StructuredLogger> logger_;
};

}  // namespace orvix::log

#endif  // ORVIX_LOG_CAPTURE_H_
