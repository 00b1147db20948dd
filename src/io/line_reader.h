// LineReader: a buffered line reader over an Asio stream (a TCP socket or a pipe). The
// buffer is allocated by the first read, at `initial` bytes, and doubles, only for long lines,
// up to `limit` bytes; a line that does not fit together with its line feed ends the reading
// with an error naming the limit. Between reads, readAhead() can take what the stream holds
// without waiting (a client's lines while it waits for its engine), into a buffer that starts
// small. The reader borrows the stream, which must outlive it; used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/async.h"

namespace corvane {

// The result of one read: the bytes of the line (with its line feed when one was found) and
// the error that ended the input. Both can be set: bytes before the end of input come with
// errEOF. `line` stays valid until the next call.
struct LineRead {
  std::string_view line;
  Error err;
};

template <typename Stream>
class LineReader {
 public:
  LineReader(Stream& stream, std::size_t initial, std::size_t limit, std::string context)
      : stream_(stream), initial_(initial), limit_(limit), context_(std::move(context)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads up to and including the next line feed. Completes with the closed-connection error
  // when the stream is closed or the read is cancelled.
  asio::awaitable<LineRead> readLine() { return readLine(limit_); }

  // The same for one line that must fit in `limit` bytes with its line feed (at most the
  // reader's own limit), for a peer that has not earned the full limit yet. A longer line
  // ends the reading for good, with the error naming `limit`; bytes behind a line that fits
  // stay buffered for the next read.
  asio::awaitable<LineRead> readLine(std::size_t limit) {
    limit = std::min(limit, limit_);
    begin_ = consumed_;
    for (;;) {
      if (scan_ < begin_) scan_ = begin_;
      if (const char* lf = findLineFeed(scan_)) {
        std::size_t stop = lf - buf_.data() + 1;
        if (stop - begin_ > limit) co_return tooLong(limit);
        consumed_ = scan_ = stop;
        co_return LineRead{std::string_view(buf_.data() + begin_, stop - begin_), {}};
      }
      scan_ = end_;
      if (err_) {
        std::string_view rest(buf_.data() + begin_, end_ - begin_);
        consumed_ = scan_ = end_;
        co_return LineRead{rest, err_};
      }
      if (end_ - begin_ >= limit || !makeRoom()) co_return tooLong(limit);
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(buf_.data() + end_, buf_.size() - end_), kTupleAwaitable);
      end_ += n;
      received_ += n;
      if (ec) err_ = mapError(ec);
    }
  }

  // The next line when it is already buffered whole, without reading or suspending; nothing
  // otherwise (then readLine() reads).
  std::optional<LineRead> tryTakeLine() {
    if (err_) return std::nullopt;
    const char* lf = findLineFeed(std::max(consumed_, scan_));
    if (!lf) return std::nullopt;
    std::size_t stop = lf - buf_.data() + 1;
    // A first buffer larger than the limit can hold a line that breaks it: readLine() says so.
    if (stop - consumed_ > limit_) return std::nullopt;
    begin_ = consumed_;
    consumed_ = scan_ = stop;
    return LineRead{std::string_view(buf_.data() + begin_, stop - begin_), {}};
  }

  // What readAhead() found: the stream had nothing more for now, the budget was reached
  // first, or the input has ended (the sticky error, which readLine() returns behind the
  // buffered lines).
  enum class Ahead { Drained, Full, Ended };

  // Takes what the stream holds at the moment into the buffer, without waiting (the stream's
  // tryReadSome), as long as the bytes buffered stay within `budget`. Nothing is cut into
  // lines and nothing is lost: readLine() returns the lines in order, then the end. A buffer
  // allocated here starts at kAheadStart bytes and doubles as the bytes come, so a client that
  // sends a line or two holds little. Only between reads, never while readLine() runs.
  Ahead readAhead(std::size_t budget) {
    // Without a buffer the first read goes to the stack: a client that sends nothing, whose
    // watch only learns that there is nothing, gets no buffer.
    if (buf_.empty() && !err_ && budget > 0) {
      char first[kAheadStart];
      const std::size_t size = std::min({kAheadStart, budget, limit_});
      auto [ec, n] = stream_.tryReadSome(asio::buffer(first, size));
      if (n > 0) {
        buf_.resize(size);
        std::memcpy(buf_.data(), first, n);
        begin_ = consumed_ = scan_ = 0;
        end_ = n;
        received_ += n;
      }
      if (ec == asio::error::would_block) return Ahead::Drained;
      if (ec) err_ = mapError(ec);
    }
    while (!err_) {
      if (buffered() >= budget) return Ahead::Full;
      if (end_ == buf_.size()) {
        if (consumed_ > 0) {
          compact();
        } else {
          const std::size_t size =
              std::min({std::max(buf_.size() * 2, kAheadStart), budget, limit_});
          if (size <= buf_.size()) return Ahead::Full;
          buf_.resize(size);
        }
      }
      const std::size_t room = std::min(buf_.size() - end_, budget - buffered());
      auto [ec, n] = stream_.tryReadSome(asio::buffer(buf_.data() + end_, room));
      end_ += n;
      received_ += n;
      if (ec == asio::error::would_block) return Ahead::Drained;
      if (ec) err_ = mapError(ec);
    }
    return Ahead::Ended;
  }

  // Frees the buffer while it holds nothing (the next read allocates it again), so that a
  // reader that waits costs no buffer. The last line returned goes with it.
  void releaseIfEmpty() {
    if (buffered() > 0 || buf_.empty()) return;
    std::vector<char>().swap(buf_);
    begin_ = consumed_ = scan_ = end_ = 0;
  }
  // Grows a buffer smaller than the initial size (one readAhead() allocated) to it, so that
  // the reads from here on take as much at a time as a reader that never waited.
  void growToInitial() {
    if (buf_.empty() || buf_.size() >= initial_) return;
    buf_.resize(std::min(initial_, limit_));
  }

  // The first size of a buffer that readAhead() allocates.
  static constexpr std::size_t kAheadStart = 512;

  // Bytes already buffered behind the last line returned.
  std::size_t buffered() const { return end_ - consumed_; }
  // The error that ended the input, once it has (readLine() returns it behind the lines).
  const Error& ended() const { return err_; }
  // Bytes read from the stream so far.
  std::size_t received() const { return received_; }
  // What the reader's errors begin with ("read tcp L->R").
  const std::string& context() const { return context_; }
  std::size_t capacity() const { return buf_.size(); }

 private:
  // Frees space at the end of the buffer: moves the unread line to the front, or grows the
  // buffer when the line already fills it. False when the line cannot fit within the limit.
  bool makeRoom() {
    if (end_ < buf_.size()) return true;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      consumed_ = begin_ = 0;
      return true;
    }
    if (buf_.size() >= limit_) return false;
    buf_.resize(std::min(std::max(buf_.size() * 2, initial_), limit_));
    return true;
  }

  // Moves the bytes not yet returned to the front (between reads: no line is being read).
  void compact() {
    std::memmove(buf_.data(), buf_.data() + consumed_, end_ - consumed_);
    end_ -= consumed_;
    scan_ = std::max(scan_, consumed_) - consumed_;
    consumed_ = begin_ = 0;
  }

  // The first line feed at or after `from`, or none.
  const char* findLineFeed(std::size_t from) const {
    if (from >= end_) return nullptr;
    return static_cast<const char*>(std::memchr(buf_.data() + from, '\n', end_ - from));
  }

  LineRead tooLong(std::size_t limit) {
    err_ = Error::make(fmt::format("line longer than {} bytes", limit - 1));
    return LineRead{{}, err_};
  }

  Error mapError(const std::error_code& ec) const {
    if (ec == asio::error::eof) return errEOF();
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return Error::wrap(context_, errClosedConn());
    }
    return Error::fromCode(ec, context_);
  }

  Stream& stream_;
  std::vector<char> buf_;  // empty until the first read
  std::size_t initial_;
  std::size_t limit_;
  std::string context_;
  std::size_t begin_ = 0;     // start of the line being read
  std::size_t consumed_ = 0;  // everything before this has been returned
  std::size_t scan_ = 0;      // no line feed before this
  std::size_t end_ = 0;       // end of the buffered bytes
  std::size_t received_ = 0;  // every byte read, for good
  Error err_;                 // sticky: the input has ended
};

}  // namespace corvane
