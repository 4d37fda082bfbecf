/*
 * Builds and inspects error chains: each Node is immutable and shared, wrapping makes a new head
 * pointing at the old one, and every query walks from the head toward the root, so the outermost
 * node carrying a property decides its value.
 */
#include "base/status.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvix::base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(std::move(text))) {}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  // Reserving the context, the two-character separator and the old text lets the appends run
  // without reallocating.
  text.reserve(context.size() + 2 + node_->text.size());
  text.append(context).append(": ").append(node_->text);
  return WrapAs(std::move(text));
}

Error Error::WrapAs(std::string text) const {
  return Error(std::make_shared<const Node>(std::move(text), node_));
}

int Error::Errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sys_errno != 0) return n->sys_errno;
  }
  return 0;
}

std::optional<int> Error::RpcCode() const {
  // Stops at the first code from the head, which is why a wrap of an Rpc error still reports it.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->rpc_code) return n->rpc_code;
  }
  return std::nullopt;
}

bool Error::IsUnrecoverable() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->unrecoverable) return true;
  }
  return false;
}

std::optional<int> Error::ExitCode() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->exit_code) return n->exit_code;
  }
  return std::nullopt;
}

bool Error::Is(const Error& other) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Identity, not text: Error("x") is never Is another Error("x"), since each construction
    // allocates its own node.
    if (n == other.node_.get()) return true;
  }
  return false;
}

Error Error::FromErrno(int err, std::string_view context) {
  // Operating-system texts are lower-case like every other error text here.
  std::string cause = std::strerror(err);
  if (!cause.empty())
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  auto root = std::make_shared<const Node>(std::move(cause), nullptr, err);
  if (context.empty()) return Error(std::move(root));
  return Error(std::move(root)).Wrap(context);
}

Error Error::Rpc(int code, std::string text) {
  return Error(std::make_shared<const Node>(std::move(text), nullptr, 0, code));
}

Error Error::Unrecoverable(const Error& cause) {
  // Keeps the cause's full text and links to its node, so Text is unchanged while the mark and all
  // inner kinds stay reachable.
  return Error(std::make_shared<const Node>(cause.Text(), cause.node_, 0, std::nullopt, true));
}

Error Error::WithExitCode(const Error& cause, int code) {
  return Error(
      std::make_shared<const Node>(cause.Text(), cause.node_, 0, std::nullopt, false, code));
}

Error Cause(const Error& err) {
  Error e = err;
  while (auto inner = e.Unwrap()) e = *inner;
  return e;
}

bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

std::string StatusText(const Status& s) { return s.ok() ? "<nil>" : s.error().Text(); }

}  // namespace orvix::base
