// Value-based errors.
//
// An Error is an immutable chain: each layer puts its context in front of the cause
// ("failed to load configuration: open x: no such file or directory") and keeps the cause, so
// callers can still recognise the root (a missing file, a gRPC status code, an unrecoverable
// mark) below any number of wrapping layers.
#ifndef ORVIX_BASE_STATUS_H_
#define ORVIX_BASE_STATUS_H_

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvix::base {

class Error {
 public:
  // A root error with the given text.
  explicit Error(std::string text);

  // The full text: every context in front of the root cause.
  const std::string& Text() const { return node_->text; }
  // The error this one wraps, if any.
  std::optional<Error> Unwrap() const;

  // "context: <this error>".
  Error Wrap(std::string_view context) const;
  // An error whose text is given in full (for messages that place the cause themselves, such as
  // "failed to create required directory /x <cause>"), wrapping this one.
  Error WrapAs(std::string text) const;

  // errno of the operating-system call at the root, 0 when none.
  int Errno() const;
  // gRPC status code carried by the chain (the outermost one), nullopt when none.
  std::optional<int> RpcCode() const;
  bool IsUnrecoverable() const;
  // Exit code a program ends with when a command fails with this error (the outermost one in
  // the chain), nullopt when none was given.
  std::optional<int> ExitCode() const;
  // True when `other` (compared by identity of its root node) is in the chain.
  bool Is(const Error& other) const;

  // Builders for roots that carry a kind.
  static Error FromErrno(int err, std::string_view context);
  static Error Rpc(int code, std::string text);
  // The same text, marked so that retry loops stop at once.
  static Error Unrecoverable(const Error& cause);
  // The same text, carrying the exit code the program should end with.
  static Error WithExitCode(const Error& cause, int code);

 private:
  struct Node {
    explicit Node(std::string t, std::shared_ptr<const Node> c = nullptr, int e = 0,
                  std::optional<int> rpc = std::nullopt, bool unrec = false,
                  std::optional<int> exit = std::nullopt)
        : text(std::move(t)),
          cause(std::move(c)),
          sys_errno(e),
          rpc_code(rpc),
          unrecoverable(unrec),
          exit_code(exit) {}
    std::string text;
    std::shared_ptr<const Node> cause;
    int sys_errno = 0;
    std::optional<int> rpc_code;
    bool unrecoverable = false;
    std::optional<int> exit_code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The innermost error of a chain (the error itself when it wraps nothing).
Error Cause(const Error& err);
// The chain holds an operating-system "file does not exist" error.
bool IsNotExist(const Error& err);

template <typename T>
class Result;

namespace internal {
struct ResultOkTag {};
}  // namespace internal

// Result<T>: a value or an Error, with the member names of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }
  template <typename U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Result<void> is a Status: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const {
    assert(!has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

// Text of a status for logs: the error text, or "<nil>" for success.
std::string StatusText(const Status& s);

}  // namespace orvix::base

// Return the error of a Status/Result expression, optionally with context put in front.
#define ORVIX_RETURN_IF_ERROR(expr)                    \
  do {                                                 \
    if (auto orvix_status_ = (expr); !orvix_status_) { \
      return std::move(orvix_status_).error();         \
    }                                                  \
  } while (0)

#define ORVIX_RETURN_IF_ERROR_CTX(expr, context)       \
  do {                                                 \
    if (auto orvix_status_ = (expr); !orvix_status_) { \
      return orvix_status_.error().Wrap(context);      \
    }                                                  \
  } while (0)

#define ORVIX_CONCAT_INNER_(a, b) a##b
#define ORVIX_CONCAT_(a, b) ORVIX_CONCAT_INNER_(a, b)

// ORVIX_ASSIGN_OR_RETURN(auto x, Fn()); binds the value or returns the error.
#define ORVIX_ASSIGN_OR_RETURN(lhs, expr) \
  ORVIX_ASSIGN_OR_RETURN_IMPL_(ORVIX_CONCAT_(orvix_result_, __LINE__), lhs, expr)
#define ORVIX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp) return std::move(tmp).error();           \
  lhs = std::move(tmp).value()

#endif  // ORVIX_BASE_STATUS_H_
