// Helpers shared by the tests of this library: scratch directories and a captured log.
#ifndef ORVIX_CORE_TEST_SUPPORT_H_
#define ORVIX_CORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "log/logger.h"

namespace orvix::core::testing {

// A fresh directory under /tmp, removed with everything in it when dropped.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/core_test.XXXXXX";
    char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline mode_t PermissionsOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Replaces the process logger with one that records text entries at every level, and puts the
// previous one back when dropped.
class LogCapture {
 public:
  LogCapture() : old_(log::Logger()) {
    auto logger = std::make_shared<log::StructuredLogger>(
        writer_, std::make_shared<log::TextFieldsFormatter>(), log::Level::kTrace);
    log::SetLogger([logger] { return logger; });
  }
  ~LogCapture() {
    auto old = old_;
    log::SetLogger([old] { return old; });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return writer_->Text(); }

 private:
  class Capture : public log::Writer {
   public:
    base::Status Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(data);
      return {};
    }
    std::string Text() const {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };

  std::shared_ptr<log::StructuredLogger> old_;
  std::shared_ptr<Capture> writer_ = std::make_shared<Capture>();
};

}  // namespace orvix::core::testing

#endif  // ORVIX_CORE_TEST_SUPPORT_H_
