/*
 * Builds and inspects the Error values declared in base/error.h. Each non-empty Error points at
 * one immutable Rep holding a message, an optional cause Rep and an errno. make starts a chain,
 * wrap puts a new Rep in front of an existing one, and fromErrno and fromCode turn platform
 * results into messages worded by errnoText. message, cause, errnum and is read the Rep chain from
 * the outer error inward. The sentinels at the end are function-local statics, so each has one Rep
 * for the whole process and is() can match it by pointer.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

namespace corvane {

namespace {
// Returned by message() for an empty Error, so it can hand back a reference without any Rep.
const std::string kEmpty;
}

// Each call allocates a new Rep, so two errors with equal messages still differ under is() and ==.
Error Error::make(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, 0}));
}

Error Error::wrap(std::string_view context, const Error& cause) {
  // Wrapping an empty error gives a fresh error that holds only the context, with no cause and no
  // colon.
  if (!cause) return make(std::string(context));
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  // The cause's Rep is shared by pointer, so is() on the result still finds the cause. errnum
  // stays 0 here, and errnum() looks further down the chain.
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), cause.rep_, 0}));
}

std::string errnoText(int errnum) {
  switch (errnum) {
    // Wordings that differ from glibc's strerror, or that users know from Go tools.
    case ETIMEDOUT: return "connection timed out";
    case EAGAIN: return "resource temporarily unavailable";
    default: break;
  }
  char buf[256];
#ifdef _WIN32
  // The Windows build of corvane-connect: the C runtime's reentrant form.
  const char* s = strerror_s(buf, sizeof buf, errnum) == 0 ? buf : nullptr;
#else
  // The result is taken as a char pointer, the form that may point into buf or at a string of the
  // library's own.
  const char* s = strerror_r(errnum, buf, sizeof buf);
#endif
  std::string out = s ? s : "unknown error";
  // Lower-cases the first letter only when the second letter is not upper case too, so "No such
  // file" becomes "no such file", while a text opening with an all-capital word keeps it.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error Error::fromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg;
  if (!op.empty()) msg.append(op);
  if (!path.empty()) {
    if (!msg.empty()) msg.push_back(' ');
    msg.append(path);
  }
  // For example, op "stat", path "/srv/w.pb" and ENOENT give "stat /srv/w.pb: " followed by the
  // errno text. With both empty, only the text remains.
  if (!msg.empty()) msg.append(": ");
  msg.append(errnoText(errnum));
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), nullptr, errnum}));
}

Error Error::fromCode(const std::error_code& ec, std::string_view op) {
  if (!ec) return {};
  // End of stream, and cancelled or bad-descriptor results, map to the shared sentinels, wrapped
  // with op when it is given, so callers can test them with is().
  if (ec == asio::error::eof) return op.empty() ? errEOF() : wrap(op, errEOF());
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return op.empty() ? errClosedConn() : wrap(op, errClosedConn());
  }
  // Codes in these categories carry errno values and are worded by fromErrno. Any other category
  // falls back to its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return fromErrno(ec.value(), op);
  }
  std::string msg(op);
  if (!msg.empty()) msg.append(": ");
  msg.append(ec.message());
  return make(std::move(msg));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::errnum() const {
  // Returns the first nonzero errno found from the outside in. Only fromErrno sets one.
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->errnum) return r->errnum;
  }
  return 0;
}

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

// Each sentinel is built once, on first use, and every later call returns the same Rep.
const Error& errEOF() {
  static const Error e = Error::make("EOF");
  return e;
}
const Error& errClosedConn() {
  static const Error e = Error::make("use of closed network connection");
  return e;
}
const Error& errClosedFile() {
  static const Error e = Error::make("file already closed");
  return e;
}
const Error& errTimeout() {
  static const Error e = Error::make("i/o timeout");
  return e;
}

}  // namespace corvane
