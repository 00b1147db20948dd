/*
 * Puts bytes into a child's standard-input pipe in three ways, all of which record progress
 * through wrote(), which keeps written_ and atLineStart_. write() hands the whole buffer to asio's
 * async_write and waits as long as needed. writeWithin() calls ::write directly and only awaits
 * writability when the pipe is full, racing that wait against a timer. writeSmall() repeats
 * tryWriteSmall() until it succeeds, fails with something other than EAGAIN, or runs out of time.
 * The descriptor is switched to non-blocking so that the direct ::write calls return EAGAIN
 * instead of stalling the io thread.
 */
#include "process/pipe_writer.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "io/async.h"

namespace corvane {

namespace {
// The operation name that every error from this writer is wrapped in.
constexpr std::string_view kWriteOp = "write |1";
}

PipeWriter::PipeWriter(const asio::any_io_executor& ex, int fd) : sd_(ex, fd) {
  std::error_code ec;
  // The error is ignored; the raw ::write calls below depend on this flag to get EAGAIN on a full
  // pipe.
  sd_.non_blocking(true, ec);
}

void PipeWriter::wrote(std::string_view data, std::size_t n) {
  // A write that put nothing in leaves atLineStart_ as it was.
  if (n == 0) return;
  written_ += n;
  // Only the last byte actually written counts: if "go\n" goes in with n = 2, the reader is left
  // mid-line and atLineStart_ becomes false.
  atLineStart_ = data[n - 1] == '\n';
}

PipeWriter::PipeWriter(const asio::any_io_executor& ex) : sd_(ex) {}

Error PipeWriter::adopt(UniqueFd& fd) {
  std::error_code ec;
  // The descriptor is registered before the owner lets go of it, so on failure `fd` still owns it
  // and closes it once.
  sd_.assign(fd.get(), ec);
  if (ec) return Error::fromCode(ec, "assign");
  fd.release();
  // As in the constructor, a failure to switch to non-blocking is ignored.
  sd_.non_blocking(true, ec);
  return {};
}

Error PipeWriter::mapErrno(int err) const {
  // EBADF means the descriptor is gone, which is reported as the same closed-file error that a
  // write after close() gets.
  if (err == EBADF) return Error::wrap(kWriteOp, errClosedFile());
  return Error::fromErrno(err, kWriteOp);
}

asio::awaitable<Error> PipeWriter::write(std::string_view data) {
  if (!sd_.is_open()) co_return Error::wrap(kWriteOp, errClosedFile());
  auto [ec, n] = co_await asio::async_write(sd_, asio::buffer(data.data(), data.size()),
                                            kTupleAwaitable);
  // async_write can put part of the data in before it fails, so the count is recorded before the
  // error is looked at.
  wrote(data, n);
  if (!ec) co_return Error{};
  // A write cancelled by close() ends with operation_aborted and is reported as a closed file, not
  // as a generic failure.
  if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
    co_return Error::wrap(kWriteOp, errClosedFile());
  }
  co_return Error::fromCode(ec, kWriteOp);
}

asio::awaitable<Error> PipeWriter::writeWithin(std::string_view data,
                                               std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Made only for a full pipe: a line that goes straight in costs no timer.
  std::optional<asio::steady_timer> timer;
  while (!data.empty()) {
    if (!sd_.is_open()) co_return Error::wrap(kWriteOp, errClosedFile());
    // The write is tried directly first, so a pipe with room costs neither a timer nor a trip
    // through the reactor.
    ssize_t n = ::write(sd_.native_handle(), data.data(), data.size());
    if (n > 0) {
      wrote(data, static_cast<std::size_t>(n));
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any other error, such as EPIPE once the reader has gone, ends the call; bytes written before
    // it stay counted.
    if (n < 0 && errno != EAGAIN) co_return mapErrno(errno);
    // The pipe is full: wait for room, but not for ever. Only the wait is raced, never the
    // write itself.
    if (!timer) timer.emplace(sd_.get_executor());
    // The timer is restarted each time the pipe fills up, so `limit` bounds one stretch of no
    // progress, not the whole call.
    timer->expires_after(limit);
    auto r = co_await (sd_.async_wait(asio::posix::stream_descriptor::wait_write, kTupleAwaitable) ||
                       timer->async_wait(kTupleAwaitable));
    // Index 1 means the timer finished first; the || operator cancels the writability wait that
    // lost.
    if (r.index() == 1) co_return Error::wrap(kWriteOp, errTimeout());
  }
  co_return Error{};
}

Error PipeWriter::tryWriteSmall(std::string_view data) {
  if (!sd_.is_open()) return Error::wrap(kWriteOp, errClosedFile());
  for (;;) {
    ssize_t n = ::write(sd_.native_handle(), data.data(), data.size());
    if (n > 0) wrote(data, static_cast<std::size_t>(n));
    if (n == static_cast<ssize_t>(data.size())) return {};
    // A short write is reported as EIO, so the caller never sees a partly written small message as
    // success.
    if (n >= 0) return Error::fromErrno(EIO, kWriteOp);  // cannot happen for <= PIPE_BUF
    if (errno == EINTR) continue;
    return mapErrno(errno);
  }
}

asio::awaitable<Error> PipeWriter::writeSmall(std::string_view data,
                                              std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The callers' small writes rely on the pipe taking up to PIPE_BUF bytes whole, so at least 512
  // is checked at compile time.
  static_assert(PIPE_BUF >= 512);
  asio::steady_timer timer(sd_.get_executor());
  // Unlike writeWithin, the deadline is set once, so `limit` bounds every retry of the call
  // together.
  timer.expires_after(limit);
  for (;;) {
    Error err = tryWriteSmall(data);
    // Only a full pipe is waited on; success and every other error go straight back to the caller.
    if (!err || err.errnum() != EAGAIN) co_return err;
    auto r = co_await (sd_.async_wait(asio::posix::stream_descriptor::wait_write, kTupleAwaitable) ||
                       timer.async_wait(kTupleAwaitable));
    if (r.index() == 1) co_return Error::wrap(kWriteOp, errTimeout());
    // The pipe may have been closed by close() during the wait.
    if (!sd_.is_open()) co_return Error::wrap(kWriteOp, errClosedFile());
  }
}

void PipeWriter::close() {
  std::error_code ec;
  // The error_code form does not throw; pending operations end with operation_aborted, which
  // write() maps to the closed-file error.
  sd_.close(ec);
}

}  // namespace corvane
