// PipeWriter: the daemon's end of a child's standard-input pipe, on the io thread. Every
// write is one whole write of the caller's bytes; callers never overlap writes to one pipe
// (the session lets its client pump finish before the engine is reset, and the idle stop
// runs only while no session holds the engine). A write after the child has gone fails with
// an error value (broken pipe, or the closed-file error once the exit was collected) and
// never raises SIGPIPE: the daemon ignores it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "process/process.h"

namespace corvane {

class PipeWriter {
 public:
  PipeWriter(const asio::any_io_executor& ex, int fd);
  // Without a pipe yet: writes fail with the closed-file error until adopt() succeeds.
  explicit PipeWriter(const asio::any_io_executor& ex);
  // Takes over `fd` (released from it only once it is registered, so that on an error it
  // stays with its old owner and is closed exactly once).
  Error adopt(UniqueFd& fd);
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `data`, waiting for room in the pipe as long as it takes.
  asio::awaitable<Error> write(std::string_view data);
  // Writes all of `data`, but gives up with errTimeout (wrapped) when the pipe stays full for
  // `limit` in a row: a reader that takes nothing for that long has stopped reading. Part of
  // the data may then have been written.
  asio::awaitable<Error> writeWithin(std::string_view data, std::chrono::nanoseconds limit);
  // Writes `data` (at most PIPE_BUF bytes, so the pipe takes it whole or not at all),
  // waiting for room at most `limit`. Returns errTimeout (wrapped) when the pipe stayed full.
  asio::awaitable<Error> writeSmall(std::string_view data, std::chrono::nanoseconds limit);
  // One attempt without waiting: fails with "resource temporarily unavailable" when full.
  Error tryWriteSmall(std::string_view data);

  // Closes the daemon's end; later writes fail with the closed-file error.
  void close();
  bool closed() const { return !sd_.is_open(); }

  // Whether the last byte that went into the pipe was a line feed (true before any write): a
  // line cut short (a client that left mid-line, a write that ran out of time) leaves the
  // reader in the middle of a line, and whatever is written next is glued to it.
  bool atLineStart() const { return atLineStart_; }
  // Bytes that went into the pipe so far.
  std::uint64_t written() const { return written_; }

 private:
  Error mapErrno(int err) const;
  void wrote(std::string_view data, std::size_t n);
  asio::posix::stream_descriptor sd_;
  bool atLineStart_ = true;
  std::uint64_t written_ = 0;
};

}  // namespace corvane
