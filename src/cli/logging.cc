/*
 * Builds the loggers of the command-line programs. UseStdoutLogger installs a fresh
 * standard-output logger as the process logger. SetupLog later reconfigures whatever logger is
 * current: its output becomes a tee to standard output and a rotating file, then its level and
 * text formatter are set. SetLogLevel changes only the level.
 */
#include "cli/logging.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "log/rotating_file.h"

namespace orvix::cli {

std::shared_ptr<const log::Formatter> TextLogFormat() {
  return std::make_shared<log::TextFieldsFormatter>(std::make_shared<log::TextFormatter>());
}

void UseStdoutLogger(log::Level level) {
  auto logger = std::make_shared<log::StructuredLogger>(std::make_shared<log::FdWriter>(1),
                                                        TextLogFormat(), level);
  // SetLogger takes a factory. The lambda captures this one shared_ptr, so every call of the
  // factory yields the same logger.
  log::SetLogger([logger] { return logger; });
}

base::Status SetupLog(std::string_view dir, std::string_view level, std::string_view file_name) {
  std::error_code ec;
  // An empty dir becomes "." before being made absolute. The file path is therefore fixed against
  // the current directory at setup time. The error_code overload reports failure instead of
  // throwing.
  std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(dir.empty() ? "." : std::string(dir)), ec);
  if (ec) {
    return base::Errorf("failed to set logs directory path: %w",
                        base::Error::FromErrno(ec.value(), ""));
  }
  // The log files are collected and rotated away by hand, so nothing is dropped or compressed.
  auto file = std::make_shared<log::RotatingFile>(log::RotatingFileOptions{
      .path = (abs / std::string(file_name)).lexically_normal().string(),
      .max_size_mb = 100,
      .max_count = 0,
      .max_age_days = 0,
      .compress = false,
      // The utility runs set-user-ID root and the directory is its caller's word.
      .as_real_user = true,
  });
  auto logger = log::Logger();
  logger->SetOutput(std::make_shared<log::TeeWriter>(std::vector<std::shared_ptr<log::Writer>>{
      std::make_shared<log::FdWriter>(1), std::move(file)}));
  // The output has already been switched when this runs. A bad level name returns early with the
  // tee in place but the formatter not yet replaced.
  ORVIX_RETURN_IF_ERROR(SetLogLevel(level));
  logger->SetFormatter(TextLogFormat());
  return {};
}

base::Status SetLogLevel(std::string_view level) {
  auto parsed = log::ParseLevel(level);
  // On failure the logger's level is left untouched, as the tests check.
  if (!parsed) return base::Errorf("failed to set logs level: %w", parsed.error());
  log::Logger()->SetLevel(*parsed);
  return {};
}

}  // namespace orvix::cli
