#include "log/rotating_file.h"

namespace orvix::log {

struct RotatingFile::Impl {
  RotatingFileOptions options;
};

RotatingFile::RotatingFile(RotatingFileOptions options, base::Clock&)
    : impl_(std::make_unique<Impl>(Impl{std::move(options)})) {}
RotatingFile::~RotatingFile() = default;
base::Status RotatingFile::Write(std::string_view) { return base::Error("not implemented"); }
base::Status RotatingFile::Rotate() { return base::Error("not implemented"); }
void RotatingFile::WaitIdle() {}

}  // namespace orvix::log
