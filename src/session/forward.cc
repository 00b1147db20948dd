#include "session/forward.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include <cerrno>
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
                                          std::string_view remote) {
  bool first = true;
  for (;;) {
    LineRead got = co_await reader.readLine();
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
      Error werr = co_await run->input.writeWithin(got.line, rt.cfg.readyWait);
      // Counted once any of it got in: the handshake finishes a cut line with a line feed.
      if (run->input.written() != before) {
        run->inFlight.noteSent(got.line);
        if (rt.cfg.resetOptions) run->options.noteClientLine(got.line);
        ++rt.metrics.linesToEngine;
      }
      if (werr) co_return werr;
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

// Lines sent back to back before the pump lets other tasks run.
constexpr int kLinesPerTurn = 64;

}  // namespace

asio::awaitable<Error> forwardEngineOutput(ClientConn& dst, LineQueue& src, InFlight& answers,
                                           const Config& cfg, const EngineSpec& engine,
                                           const ConnEnds& ends, Event& stop,
                                           std::uint64_t& linesSent, WindDown& windDown) {
  using Clock = std::chrono::steady_clock;
  const std::string context = "write tcp " + ends.local + "->" + ends.remote;
  int turn = 0;
  // Set once the bridge's readyok has come while a search may still print its bestmove: the
  // moment the engine's silence ends the wait for it.
  std::optional<Clock::time_point> quietUntil;
  std::optional<asio::steady_timer> quiet;
  for (;;) {
    if (stop.raised()) co_return Error{};
    std::optional<std::string> line = src.tryPop();
    if (!line) {
      if (src.finished()) co_return Error{};
      turn = 0;
      // The race only waits; the line is taken at the top, so losing it to the stop signal
      // leaves the line in the queue for the handshake.
      if (!quietUntil) {
        co_await (src.waitReadable() || stop.wait());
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
      continue;
    } else if (++turn == kLinesPerTurn) {
      // A flood of queued lines must not starve the other sessions on this thread.
      turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, kTupleAwaitable);
    }
    const InFlight::Taken taken = answers.noteTaken(*line);
    // The end of a search an earlier client left running: not this client's.
    if (taken == InFlight::Taken::kStale) continue;
    bool last = false;
    if (windDown.on) {
      if (taken == InFlight::Taken::kReadyok && answers.ready()) {
        // The answer to the bridge's own isready: everything the client asked before it has
        // been answered. It is not the client's.
        if (!answers.owesAnswer()) {
          windDown.settled = true;
          co_return Error{};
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
    // When the next line is already queued, and is sent right after this one with no
    // suspension in between, the kernel may put both into one segment (below).
    const bool more = !last && src.size() > 0 && turn + 1 < kLinesPerTurn;
    if (dst.tls()) {
      // One record per line, offered to the kernel the moment the line is taken; only a
      // full send buffer waits, and the wait finishes the same record.
      auto [ec, written] = dst.tlsTryWrite(asio::buffer(*line), more);
      if (ec == asio::error::would_block) {
        std::tie(ec, written) = co_await dst.writeAll(asio::buffer(*line));
      }
      (void)written;
      if (ec) co_return writeError(ec, context);
      ++linesSent;
      if (last) break;
      continue;
    }
    // Latency first: every line leaves on its own write, never waiting for a line that has
    // not arrived. The socket is non-blocking, so the line is offered to the kernel directly;
    // only a full send buffer takes the asynchronous path. When the next line is already
    // queued, and is sent right after this one with no suspension in between, MSG_MORE lets
    // the kernel put both into one segment: a burst costs one segment per run of queued
    // lines instead of one per line. The last queued line always goes without it, because
    // the kernel holds a segment marked so for up to 200 ms.
    std::size_t sent = 0;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    ssize_t n = ::send(dst.socket().native_handle(), line->data(), line->size(), flags);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return writeError(std::error_code(errno, std::system_category()), context);
    }
    if (sent == line->size()) {
      ++linesSent;
      if (last) break;
      continue;
    }
    auto [ec, written] =
        co_await dst.writeAll(asio::buffer(line->data() + sent, line->size() - sent));
    (void)written;
    if (ec) co_return writeError(ec, context);
    ++linesSent;
    if (last) break;
  }
  // The search's answer, the last thing the engine owed, has gone to the client.
  windDown.settled = true;
  co_return Error{};
}

}  // namespace corvane
