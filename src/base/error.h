// Error values. An Error is either empty (success) or a shared, immutable chain of
// messages: wrapping puts context in front of the cause's message ("weights not found at
// /srv/w.pb: stat /srv/w.pb: no such file or directory") and keeps the cause reachable, so
// callers test identity through the wrapping with `is`. Errors are cheap to copy (one
// shared pointer) and safe to pass between threads; they carry no exceptions.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvane {

class Error {
 public:
  Error() = default;

  // A new error with its own identity and no cause.
  static Error make(std::string message);
  // A new error whose message is `context: cause.message()`, with `cause` attached.
  static Error wrap(std::string_view context, const Error& cause);
  // A platform error from an errno value: `op path: reason`, reason worded as Unix tools
  // word it ("no such file or directory"). `op` and `path` may be empty.
  static Error fromErrno(int errnum, std::string_view op = {}, std::string_view path = {});
  // A platform error from an error_code (Asio results), worded the same way.
  static Error fromCode(const std::error_code& ec, std::string_view op = {});

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& message() const;
  // The attached cause, or an empty error.
  Error cause() const;
  // errno of the innermost platform error in the chain, or 0.
  int errnum() const;

  // True when this error is `target` or wraps it (identity, not message equality).
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.message() : std::string("<nil>"));
}

// Well-known identities.
const Error& errEOF();         // end of input: "EOF"
const Error& errClosedConn();  // "use of closed network connection"
const Error& errClosedFile();  // "file already closed"
const Error& errTimeout();     // "i/o timeout"

// Error text for an errno, lower-cased like Unix tools print it ("address already in use").
std::string errnoText(int errnum);

// A value or an error; exactly one is meaningful.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err; }
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
