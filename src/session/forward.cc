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

// Sends the lines of `batch`, in order, to a plain connection: one gathering send for all of
// them, offered to the kernel directly (the socket is non-blocking); only what a full send
// buffer leaves over takes the asynchronous path.
asio::awaitable<std::error_code> sendPlain(ClientConn& dst, const std::vector<std::string>& batch) {
  std::array<iovec, kBatchLines> iov;
  std::size_t total = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    iov[i] = iovec{const_cast<char*>(batch[i].data()), batch[i].size()};
    total += batch[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = batch.size();
  std::size_t sent = 0;
  ssize_t n = ::sendmsg(dst.socket().native_handle(), &msg, MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    co_return std::error_code(errno, std::system_category());
  }
  if (sent == total) co_return std::error_code{};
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

// The same on TLS: the batch joined into records of up to kRecordBytes (a longer line goes
// in one write of its own), each offered to OpenSSL at once; only a full send buffer waits,
// and the wait finishes the same record.
asio::awaitable<std::error_code> sendTls(ClientConn& dst, const std::vector<std::string>& batch,
                                         std::string& joined) {
  std::size_t i = 0;
  while (i < batch.size()) {
    asio::const_buffer record;
    if (batch[i].size() >= kRecordBytes) {
      record = asio::buffer(batch[i]);
      ++i;
    } else {
      joined.clear();
      while (i < batch.size() && joined.size() + batch[i].size() <= kRecordBytes) {
        joined += batch[i++];
      }
      record = asio::buffer(joined);
    }
    // More records follow right behind: they may share a segment.
    const bool more = i < batch.size();
    auto [ec, written] = dst.tlsTryWrite(record, more);
    if (ec == asio::error::would_block) {
      std::tie(ec, written) = co_await dst.writeAll(record);
    }
    (void)written;
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

}  // namespace

asio::awaitable<Error> forwardEngineOutput(ClientConn& dst, LineQueue& src, InFlight& answers,
                                           const Config& cfg, const EngineSpec& engine,
                                           const ConnEnds& ends, Event& stop,
                                           std::uint64_t& linesSent, WindDown& windDown) {
  using Clock = std::chrono::steady_clock;
  const std::string context = "write tcp " + ends.local + "->" + ends.remote;
  // Set once the bridge's readyok has come while a search may still print its bestmove: the
  // moment the engine's silence ends the wait for it.
  std::optional<Clock::time_point> quietUntil;
  std::optional<asio::steady_timer> quiet;
  std::vector<std::string> batch;
  batch.reserve(kBatchLines);
  std::string joined;  // TLS: the text of one record
  for (;;) {
    if (stop.raised()) co_return Error{};
    // Latency first: every whole line queued now leaves in this batch, and no line waits
    // for one that has not arrived. Each is taken from the queue without a copy, through the
    // in-flight books and the identity rewrite, in order; the strings of the last batch go
    // back to the queue for the lines to come.
    src.giveBack(batch);
    bool settle = false;  // the last thing the engine owed is in hand: send, then end
    while (batch.size() < kBatchLines) {
      std::optional<std::string> line = src.tryPop();
      if (!line) break;
      const InFlight::Taken taken = answers.noteTaken(*line);
      // The end of a search an earlier client left running: not this client's.
      if (taken == InFlight::Taken::kStale) continue;
      bool last = false;
      if (windDown.on) {
        if (taken == InFlight::Taken::kReadyok && answers.ready()) {
          // The answer to the bridge's own isready: everything the client asked before it
          // has been answered. It is not the client's.
          if (!answers.owesAnswer()) {
            settle = true;
            break;
          }
          quietUntil = Clock::now() + windDown.quiet;
          continue;
        }
        if (quietUntil) {
          last = taken == InFlight::Taken::kAnswer;
          quietUntil = Clock::now() + windDown.quiet;
        }
      }
      if (auto rewritten = rewriteIDName(*line, cfg, engine, ends.local)) {
        *line = std::move(*rewritten);
      }
      batch.push_back(std::move(*line));
      if (last) {
        // The search's answer, the last thing the engine owed.
        settle = true;
        break;
      }
    }
    if (!batch.empty()) {
      std::error_code ec = dst.tls() ? co_await sendTls(dst, batch, joined)
                                     : co_await sendPlain(dst, batch);
      if (ec) co_return writeError(ec, context);
      linesSent += batch.size();
    }
    if (settle) {
      windDown.settled = true;
      co_return Error{};
    }
    if (batch.size() == kBatchLines) {
      co_await asio::post(co_await asio::this_coro::executor, kTupleAwaitable);
      continue;
    }
    if (src.size() > 0) continue;  // stale lines only, or lines that came during the send
    if (src.finished()) co_return Error{};
    // The waits only wait; a line is taken at the top, so losing one to the stop signal
    // leaves the line in the queue for the handshake.
    if (!quietUntil) {
      // The stop's raiser wakes the queue, so one wait on the queue covers both.
      co_await src.waitReadable(&stop);
    } else {
      if (Clock::now() >= *quietUntil) {
        windDown.settled = true;
        windDown.answerMissing = true;
        co_return Error{};
      }
      if (!quiet) quiet.emplace(co_await asio::this_coro::executor);
      quiet->expires_at(*quietUntil);
      co_await (src.waitReadable() || stop.wait() || quiet->async_wait(kTupleAwaitable));
    }
  }
}

}  // namespace corvane
