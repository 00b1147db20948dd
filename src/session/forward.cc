#include "session/forward.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <sys/uio.h>
#include <vector>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "config/identity.h"
#include "io/net.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

ClientLineRole clientLineRole(std::string_view line) {
  std::string_view trimmed = trim(line);
  return ClientLineRole{trimmed == "quit", !trimmed.empty()};
}

asio::awaitable<Error> forwardClientInput(EngineRuntime& rt, ClientReader& reader,
                                          std::shared_ptr<RunningEngine> run, bool withholdAuth,
                                          std::string_view remote, InputCut* stop) {
  bool first = true;
  for (;;) {
    LineRead got = co_await reader.readLine();
    // Cut while it waited for the client: what came is not for this engine any more.
    if (stop && stop->cut.raised()) co_return Error{};
    if (!got.line.empty()) {
      const ClientLineRole role = clientLineRole(got.line);
      if (role.input) rt.lastInputNS = nowNS();
      // The engine outlives the session, so the client's quit never reaches it.
      if (role.quit) co_return Error{};
      if (std::exchange(first, false) && withholdAuth && trim(got.line).starts_with("AUTH ")) {
        logf("auth line not passed to the engine engine={} remote={}: no token is set",
             rt.spec->name, remote);
        if (got.err) co_return got.err.is(errEOF()) ? Error{} : got.err;
        continue;
      }
      // An engine that takes no input for the ready wait has stopped reading; without a
      // bound, a client that left meanwhile would hold the engine for ever.
      const std::uint64_t before = run->input.written();
      if (stop) stop->writing = true;
      Error werr = co_await run->input.writeWithin(got.line, rt.cfg.readyWait);
      if (stop) stop->writing = false;
      // Counted once any of it got in: the handshake finishes a cut line with a line feed.
      if (run->input.written() != before) {
        run->inFlight.noteSent(got.line);
        if (rt.cfg.resetOptions) run->options.noteClientLine(got.line);
        ++rt.metrics.linesToEngine;
      }
      if (werr) co_return werr;
      if (stop && stop->cut.raised()) co_return Error{};
    }
    if (got.err) co_return got.err.is(errEOF()) ? Error{} : got.err;
  }
}

namespace {

// `context` names the connection ("write tcp LOCAL->REMOTE"), taken while it was whole: a
// connection the peer has reset no longer tells its remote address.
Error writeError(const std::error_code& ec, const std::string& context) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error::wrap("write tcp", errClosedConn());
  }
  return Error::fromCode(ec, context);
}

// Lines taken into one batch at most; after a full batch the pump lets other tasks run, so a
// flood of queued lines cannot starve the other sessions on this thread.
constexpr std::size_t kBatchLines = 64;
// On TLS a batch leaves in records of at most this many bytes of text.
constexpr std::size_t kRecordBytes = 16 * 1024;

// Offers the lines of `batch`, in order, to a plain connection in one gathering send, straight
// to the kernel (the socket is non-blocking). `sent` gets the bytes it took: all of them
// unless its send buffer is full.
std::error_code trySendPlain(ClientConn& dst, const std::vector<std::string>& batch,
                             std::size_t& sent) {
  std::array<iovec, kBatchLines> iov;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    iov[i] = iovec{const_cast<char*>(batch[i].data()), batch[i].size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = batch.size();
  sent = 0;
  ssize_t n = ::sendmsg(dst.socket().native_handle(), &msg, MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return std::error_code(errno, std::system_category());
  }
  return std::error_code{};
}

std::size_t batchBytes(const std::vector<std::string>& batch) {
  std::size_t total = 0;
  for (const std::string& line : batch) total += line.size();
  return total;
}

// Sends what the kernel did not take of `batch`: the lines after the first `sent` bytes,
// waiting for room in the send buffer.
asio::awaitable<std::error_code> sendRest(ClientConn& dst, const std::vector<std::string>& batch,
                                          std::size_t sent) {
  for (const std::string& line : batch) {
    if (sent >= line.size()) {
      sent -= line.size();
      continue;
    }
    auto [ec, written] = co_await dst.writeAll(asio::buffer(line.data() + sent, line.size() - sent));
    (void)written;
    if (ec) co_return ec;
    sent = 0;
  }
  co_return std::error_code{};
}

// Sends the lines of `batch`, in order, to a plain connection: one gathering send for all of
// them; only what a full send buffer leaves over takes the asynchronous path.
asio::awaitable<std::error_code> sendPlain(ClientConn& dst, const std::vector<std::string>& batch) {
  std::size_t sent = 0;
  if (std::error_code ec = trySendPlain(dst, batch, sent)) co_return ec;
  if (sent == batchBytes(batch)) co_return std::error_code{};
  co_return co_await sendRest(dst, batch, sent);
}

// Where a TLS send of a batch stands: the next line to offer, and the record a full socket
// holds up, which writeAll() with the same buffer must finish.
struct TlsSend {
  std::size_t next = 0;
  asio::const_buffer blocked;
};

// The same on TLS without waiting: the batch joined into records of up to kRecordBytes (a
// longer line goes in one record of its own), each offered to OpenSSL at once, from `p.next`
// on; stops at the first record the full socket holds up (`p.blocked`).
std::error_code trySendTls(ClientConn& dst, const std::vector<std::string>& batch,
                           std::string& joined, TlsSend& p) {
  while (p.next < batch.size()) {
    asio::const_buffer record;
    if (batch[p.next].size() >= kRecordBytes) {
      record = asio::buffer(batch[p.next]);
      ++p.next;
    } else {
      joined.clear();
      while (p.next < batch.size() && joined.size() + batch[p.next].size() <= kRecordBytes) {
        joined += batch[p.next++];
      }
      record = asio::buffer(joined);
    }
    // More records follow right behind: they may share a segment.
    const bool more = p.next < batch.size();
    auto [ec, written] = dst.tlsTryWrite(record, more);
    (void)written;
    if (ec == asio::error::would_block) {
      p.blocked = record;
      return std::error_code{};
    }
    if (ec) return ec;
  }
  return std::error_code{};
}

// Sends the batch on TLS from where `p` stands; only a full send buffer waits, and the wait
// finishes the same record.
asio::awaitable<std::error_code> sendTls(ClientConn& dst, const std::vector<std::string>& batch,
                                         std::string& joined, TlsSend p = {}) {
  for (;;) {
    if (p.blocked.size() > 0) {
      auto [ec, written] = co_await dst.writeAll(p.blocked);
      (void)written;
      if (ec) co_return ec;
      p.blocked = asio::const_buffer();
    }
    if (std::error_code ec = trySendTls(dst, batch, joined, p)) co_return ec;
    if (p.blocked.size() == 0) co_return std::error_code{};
  }
}

}  // namespace

namespace {

// The engine-to-client pump of one session. Its task takes the lines as they come; while the
// task waits with nothing special to watch (no wind-down), the engine's reader hands it
// what it reads (take()), and the lines leave there and then, in the reader's turn: a stream
// of output costs the bridge one read and one send per burst, no wake-up of this task.
class OutputPump final : public LineQueue::DirectConsumer {
 public:
  OutputPump(ClientConn& dst, LineQueue& src, InFlight& answers, const Config& cfg,
             const EngineSpec& engine, const ConnEnds& ends, Event& stop,
             std::uint64_t& linesSent, WindDown& windDown)
      : dst_(dst), src_(src), answers_(answers), cfg_(cfg), engine_(engine), ends_(ends),
        stop_(stop), linesSent_(linesSent), windDown_(windDown),
        context_("write tcp " + ends.local + "->" + ends.remote) {
    batch_.reserve(kBatchLines);
  }

  asio::awaitable<Error> run();

  // The reader's delivery: what is queued leaves now, in batches, as long as the kernel takes
  // it whole. A wind-down, a stop, a short send or a failed one is the task's to handle.
  void take() override {
    if (stop_.raised() || windDown_.on) return handBack();
    while (src_.size() > 0) {
      src_.giveBack(batch_);
      takeBatch();  // no wind-down: it does not settle
      if (batch_.empty()) return;  // stale lines only
      if (dst_.tls()) {
        tlsRest_ = TlsSend{};
        failed_ = trySendTls(dst_, batch_, joined_, tlsRest_);
        if (failed_) return handBack();
        if (tlsRest_.blocked.size() > 0) {
          unsent_ = true;
          return handBack();
        }
      } else {
        std::size_t sent = 0;
        failed_ = trySendPlain(dst_, batch_, sent);
        if (failed_) return handBack();
        if (sent != batchBytes(batch_)) {
          unsent_ = true;
          sentOfBatch_ = sent;
          return handBack();
        }
      }
      linesSent_ += batch_.size();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void handBack() {
    src_.detach();
    src_.wake();
  }

  // Takes every whole line queued now, up to a batch, each through the in-flight books and
  // the identity rewrite, in order; true when the last thing the engine owed is in hand (send
  // the batch, then end).
  bool takeBatch() {
    while (batch_.size() < kBatchLines) {
      std::optional<std::string> line = src_.tryPop();
      if (!line) break;
      const InFlight::Taken taken = answers_.noteTaken(*line);
      // The end of a search an earlier client left running: not this client's.
      if (taken == InFlight::Taken::kStale) continue;
      bool last = false;
      if (windDown_.on) {
        if (taken == InFlight::Taken::kReadyok && answers_.ready()) {
          // The answer to the bridge's own isready: everything the client asked before it
          // has been answered. It is not the client's.
          if (!answers_.owesAnswer()) return true;
          quietUntil_ = Clock::now() + windDown_.quiet;
          continue;
        }
        if (quietUntil_) {
          last = taken == InFlight::Taken::kAnswer;
          quietUntil_ = Clock::now() + windDown_.quiet;
        }
      }
      if (auto rewritten = rewriteIDName(*line, cfg_, engine_, ends_.local)) {
        *line = std::move(*rewritten);
      }
      batch_.push_back(std::move(*line));
      // The search's answer, the last thing the engine owed.
      if (last) return true;
    }
    return false;
  }

  ClientConn& dst_;
  LineQueue& src_;
  InFlight& answers_;
  const Config& cfg_;
  const EngineSpec& engine_;
  const ConnEnds& ends_;
  Event& stop_;
  std::uint64_t& linesSent_;
  WindDown& windDown_;
  const std::string context_;
  std::vector<std::string> batch_;
  std::string joined_;  // TLS: the text of one record
  // Set once the bridge's readyok has come while a search may still print its bestmove: the
  // moment the engine's silence ends the wait for it.
  std::optional<Clock::time_point> quietUntil_;
  // What take() left to the task: a send that failed, or a batch the kernel did not take
  // whole: on a plain connection it took `sentOfBatch_` bytes, on TLS the send stands at
  // `tlsRest_`.
  std::error_code failed_;
  bool unsent_ = false;
  std::size_t sentOfBatch_ = 0;
  TlsSend tlsRest_;
};

asio::awaitable<Error> OutputPump::run() {
  std::optional<asio::steady_timer> quiet;
  for (;;) {
    if (failed_) co_return writeError(failed_, context_);
    if (std::exchange(unsent_, false)) {
      // The rest of a batch the reader's delivery began: its lines are out of the queue.
      std::error_code ec = dst_.tls() ? co_await sendTls(dst_, batch_, joined_, tlsRest_)
                                      : co_await sendRest(dst_, batch_, sentOfBatch_);
      if (ec) co_return writeError(ec, context_);
      linesSent_ += batch_.size();
    }
    if (stop_.raised()) co_return Error{};
    // Latency first: every whole line queued now leaves in this batch, and no line waits
    // for one that has not arrived. The strings of the last batch go back to the queue for
    // the lines to come.
    src_.giveBack(batch_);
    const bool settle = takeBatch();
    if (!batch_.empty()) {
      std::error_code ec = dst_.tls() ? co_await sendTls(dst_, batch_, joined_)
                                      : co_await sendPlain(dst_, batch_);
      if (ec) co_return writeError(ec, context_);
      linesSent_ += batch_.size();
    }
    if (settle) {
      windDown_.settled = true;
      co_return Error{};
    }
    if (batch_.size() == kBatchLines) {
      // A flood of queued lines cannot starve the other sessions on this thread.
      co_await asio::post(co_await asio::this_coro::executor, kTupleAwaitable);
      continue;
    }
    if (src_.size() > 0) continue;  // stale lines only, or lines that came during the send
    if (src_.finished()) co_return Error{};
    // The waits only wait; a line is taken at the top, so losing one to the stop signal
    // leaves the line in the queue for the handshake.
    if (!quietUntil_) {
      // The stop's raiser wakes the queue, so one wait on the queue covers both. Outside a
      // wind-down the reader's deliveries are taken while it waits.
      if (!windDown_.on) {
        co_await src_.waitReadable(stop_, *this);
      } else {
        co_await src_.waitReadable(&stop_);
      }
    } else {
      if (Clock::now() >= *quietUntil_) {
        windDown_.settled = true;
        windDown_.answerMissing = true;
        co_return Error{};
      }
      if (!quiet) quiet.emplace(co_await asio::this_coro::executor);
      quiet->expires_at(*quietUntil_);
      co_await (src_.waitReadable() || stop_.wait() || quiet->async_wait(kTupleAwaitable));
    }
  }
}

}  // namespace

asio::awaitable<Error> forwardEngineOutput(ClientConn& dst, LineQueue& src, InFlight& answers,
                                           const Config& cfg, const EngineSpec& engine,
                                           const ConnEnds& ends, Event& stop,
                                           std::uint64_t& linesSent, WindDown& windDown) {
  OutputPump pump(dst, src, answers, cfg, engine, ends, stop, linesSent, windDown);
  co_return co_await pump.run();
}

}  // namespace corvane
