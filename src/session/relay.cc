#include "session/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <cerrno>

#include <variant>

#include "base/log.h"
#include "io/net.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// How often a lingering close looks at what the client has taken.
constexpr std::chrono::milliseconds kLingerTick{20};

// Closes a connection after the bridge has said all it will, without losing the end of it: the
// sending side is shut (the client reads the rest, then the end of the stream), and what the
// client sends meanwhile is read and dropped, since a socket closed while bytes come in answers
// them with a reset, and the reset makes the kernel drop what it still had to send. The socket
// goes once the client has taken everything (nothing left unacknowledged), has closed its side,
// or `limit` has passed. Owns the socket; reads nothing that anyone else wants.
asio::awaitable<void> lingerClose(tcp::socket s, Duration limit) {
  std::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = s.native_handle();
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick(s.get_executor());
  char sink[4096];
  for (bool open = !ec; open;) {
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      open = false;  // the client's end of stream, or a failure
      break;
    }
    int unsent = 0;
    if (!open || ::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    tick.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerTick, until - now));
    co_await (s.async_wait(tcp::socket::wait_read, kTupleAwaitable) ||
              tick.async_wait(kTupleAwaitable));
  }
  s.close(ec);
}

// One of several PumpEnd results of a race, whichever won.
template <typename... T>
PumpEnd winner(const std::variant<T...>& v) {
  return std::visit([](const PumpEnd& e) { return e; }, v);
}

// A relay on a process: while it lasts, the process's output has a taker, also after the
// exit (its last lines first); once the last one is over, an exited process's reader may
// give up a line it cannot queue.
struct RelayingUse {
  explicit RelayingUse(RunningEngine& run) : run(run) { ++run.relaying; }
  ~RelayingUse() {
    if (--run.relaying == 0 && run.done.raised()) run.abandoned.raise();
  }
  RunningEngine& run;
};

}  // namespace

asio::awaitable<Error> watchClientFailure(tcp::socket& conn, const std::string& context) {
  asio::steady_timer calm(conn.get_executor());
  for (;;) {
    // Looked at before every wait: a reset that came before the wait began is no new event.
    if (Error err = pendingConnError(conn, context)) co_return err;
    auto [ec] = co_await conn.async_wait(tcp::socket::wait_error, kTupleAwaitable);
    if (ec) co_return Error{};  // cancelled, or the socket is closed
    if (Error err = pendingConnError(conn, context)) co_return err;
    // A wake-up without an error (the peer's end of input, for one) is the pump's business;
    // look again a little later rather than spin on a condition that stays.
    calm.expires_after(std::chrono::milliseconds(100));
    auto [cec] = co_await calm.async_wait(kTupleAwaitable);
    if (cec) co_return Error{};
  }
}

Relay::Relay(SessionRecord& rec, ClientReader& reader, EngineRuntime& rt,
             std::shared_ptr<RunningEngine> run, Pool& pool, const Config& cfg,
             const asio::any_io_executor& ex)
    : rec_(rec),
      reader_(reader),
      rt_(rt),
      run_(std::move(run)),
      pool_(pool),
      cfg_(cfg),
      stop_(ex),
      inDone_(ex),
      outDone_(ex),
      inputCut_(ex) {}

asio::awaitable<RelayOutcome> Relay::run() {
  RelayingUse use(*run_);
  rec_.life.enter(SessionPhase::kRelaying);
  // The hold stays on the pool's books until the session lets go of its engine, also once its
  // limit has ended it: the client that claimed it claims no other while it waits for this one.
  if (cfg_.maxHold > Duration::zero()) hold_.emplace(pool_, rt_);
  co_await (input() && output() && supervise());
  co_return outcome_;
}

constexpr const char* kInputCopy = "input copy ended";
constexpr const char* kOutputCopy = "output copy ended";

asio::awaitable<void> Relay::input() {
  PumpEnd e = co_await forwardClientInput(rt_, reader_, run_, cfg_.authToken.empty(),
                                          rec_.remote, &inputCut_);
  e.copy = kInputCopy;
  inDone_.put(e);
}

asio::awaitable<void> Relay::output() {
  PumpEnd e = co_await forwardEngineOutput(rec_.conn, *run_, cfg_, rec_.engine, rec_.ends, stop_,
                                           rt_.metrics.linesToClient, delivery_);
  e.copy = kOutputCopy;
  outDone_.put(e);
}

asio::awaitable<PumpEnd> Relay::inputEnded() {
  std::optional<PumpEnd> e = co_await inDone_.take();
  co_return e.value_or(PumpEnd{});
}

asio::awaitable<PumpEnd> Relay::outputEnded() {
  std::optional<PumpEnd> e = co_await outDone_.take();
  co_return e.value_or(PumpEnd{});
}

asio::awaitable<PumpEnd> Relay::clientFailed() {
  Error err = co_await watchClientFailure(rec_.conn.socket(), reader_.context());
  if (!err) co_return PumpEnd{};  // lost the race
  // Nothing else would ever notice a client that left while its pump is stuck.
  co_return PumpEnd{SessionEnd::kClientGone, err, kInputCopy};
}

// Waits for the first end: either pump's result, a reset of the client while its pump is
// stuck on an engine that stopped reading (nothing else would notice it then), or the hold
// limit. The engine's exit is no end of its own: the output pump ends once the engine's
// last line has been sent.
asio::awaitable<void> Relay::supervise() {
  PumpEnd first = winner(
      co_await (inputEnded() || outputEnded() || clientFailed() || holdLimit()));
  co_await end(first);
  rec_.life.endAs(first.why);
}

asio::awaitable<void> Relay::end(PumpEnd first) {
  switch (first.why) {
    case SessionEnd::kQuit:
    case SessionEnd::kInputEnded:
    case SessionEnd::kHoldLimit:
      co_await windDown(first);
      co_return;
    case SessionEnd::kEngineExited:
      rec_.life.endAs(first.why);
      co_await lastLines();
      co_return;
    case SessionEnd::kEngineStuck:
      rec_.life.endAs(first.why);
      stopOutput();
      closeConn(delivery_.midLine);
      engineStuck(Error::make(fmt::format("engine took no input for {} engine={} remote={}",
                                          formatDuration(cfg_.readyWait), rec_.engine.name,
                                          rec_.remote)));
      co_return;
    case SessionEnd::kClientGone:
    case SessionEnd::kClientStalled:
    default: {
      // A reset wakes both pumps in the same turn of the loop; when the client pump's read
      // saw it while a send was under way, the send's failure is the one reported (the read
      // behind it only finds what the send left).
      PumpEnd gone = first;
      if (first.copy == kInputCopy && inDone_.full() && delivery_.midLine) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        for (int turn = 0; turn < 8 && !outDone_.full(); ++turn) {
          co_await asio::post(ex, kTupleAwaitable);
        }
        const PumpEnd out = outDone_.peek().value_or(PumpEnd{});
        if (out.why == SessionEnd::kClientGone || out.why == SessionEnd::kClientStalled) gone = out;
        // The connection's error goes to whichever call asks first: a send behind the read
        // that took it finds only a broken pipe, and the cause is the read's.
        if (gone.copy == kOutputCopy && gone.err.errnum() == EPIPE && first.err.errnum() != 0 &&
            first.err.errnum() != EPIPE) {
          gone.err = Error::fromErrno(first.err.errnum(),
                                      "write tcp " + rec_.ends.local + "->" + rec_.ends.remote);
        }
      }
      co_await clientGone(gone);
      co_return;
    }
  }
}

// The engine has gone, or its input has: every line it printed before that still reaches the
// client, then the connection closes. The output pump ends by itself at the end of the
// engine's output (or when the client fails or stalls).
asio::awaitable<void> Relay::lastLines() {
  PumpEnd out = co_await outputEnded();
  if (out.why == SessionEnd::kClientGone || out.why == SessionEnd::kClientStalled) {
    logCopyEnd(out);
  }
  closeConn(delivery_.midLine || out.why == SessionEnd::kClientStalled);
  outcome_.engine = RelayOutcome::Engine::kExited;
  outcome_.sessionErr = run_->done.raised() ? run_->exitErr() : out.err;
}

// The client has gone, or is given up on: its connection closes at once (reset when a line
// was cut short), and the engine is left for the restore phase's hand-over.
asio::awaitable<void> Relay::clientGone(PumpEnd why) {
  rec_.life.endAs(why.why);
  stopOutput();
  dropConn(delivery_.midLine || why.why == SessionEnd::kClientStalled);
  logCopyEnd(why);
  outcome_.sessionErr = why.err;
  co_await drainUntilInputEnds();
  outcome_.engine = run_->done.raised() ? RelayOutcome::Engine::kExited
                                        : RelayOutcome::Engine::kUnsettled;
  if (PumpEnd in = inDone_.peek().value_or(PumpEnd{}); in.why == SessionEnd::kEngineStuck) {
    engineStuck(Error::make(fmt::format("engine took no input for {} engine={} remote={}",
                                        formatDuration(cfg_.readyWait), rec_.engine.name,
                                        rec_.remote)));
  }
}

void Relay::engineStuck(const Error& err) {
  outcome_.engine = run_->done.raised() ? RelayOutcome::Engine::kExited
                                        : RelayOutcome::Engine::kStuck;
  outcome_.engineErr = err;
}

// A client that has finished (its quit, the end of its input) or whose hold has ended still
// gets the answers to what it sent, as from an engine of its own: "uci" then "quit" in one go
// must bring the "uciok", and a stopped search its bestmove. The hand-over's text goes in
// once the client pump has ended (after the line it was writing, for a cut hold); the engine
// is judged by its readyok, the client by what it takes of the lines before it.
asio::awaitable<void> Relay::windDown(PumpEnd why) {
  rec_.life.endAs(why.why);
  rec_.life.enter(SessionPhase::kWindingDown);
  if (why.why == SessionEnd::kHoldLimit) {
    // The client pump forwards nothing more; a line on its way to the engine is finished
    // first, so that the hand-over's stop does not land in the middle of it. Meanwhile the
    // output pump goes on, and may end first.
    // A pump waiting for the client forwards nothing more and ends at the close.
    inputCut_.cut.raise();
    if (inputCut_.writing) {
      auto first = co_await (inputEnded() || outputEnded());
      if (first.index() == 0 && std::get<0>(first).why == SessionEnd::kEngineStuck) {
        stopOutput();
        closeConn(delivery_.midLine);
        engineStuck(std::get<0>(first).err);
        co_return;
      }
    }
  }
  if (outDone_.full()) {
    // The output ended first: the engine's output is over, or the client failed.
    PumpEnd out = *outDone_.peek();
    if (out.why == SessionEnd::kEngineExited) {
      co_await lastLines();
      co_return;
    }
    {
      co_await clientGone(out);
      co_return;
    }
  }
  Result<std::uint64_t> asked = co_await rt_.askReady(run_, rec_.remote);
  if (!asked.ok()) {
    if (run_->done.raised() || run_->lines.closed()) {
      co_await lastLines();
      co_return;
    }
    stopOutput();
    closeConn(delivery_.midLine);
    engineStuck(asked.err);
    co_return;
  }
  delivery_.until = asked.value;
  run_->lines.wake();
  // The engine's side and the client's side, apart: the readyok is read whatever the client
  // takes, and a client that fails or stalls meanwhile leaves the engine to finish alone.
  auto first = co_await (rt_.awaitReady(run_, asked.value, rec_.remote, false) ||
                         outputEnded() || clientFailed());
  if (first.index() == 0) {
    Error ready = std::get<0>(first);
    if (ready && (run_->done.raised() || run_->lines.closed())) {
      co_await lastLines();
      co_return;
    }
    if (ready) {
      stopOutput();
      closeConn(delivery_.midLine);
      engineStuck(ready);
      co_return;
    }
    // Ready: what the client is owed is in the queue; the pump ends once it is sent.
    PumpEnd out = winner(co_await (outputEnded() || clientFailed()));
    if (out.why != SessionEnd::kOpen && out.why != SessionEnd::kEngineExited) {
      logCopyEnd(out);
    }
    closeConn(delivery_.midLine || out.why == SessionEnd::kClientStalled);
    outcome_.engine = RelayOutcome::Engine::kHandedOver;
    co_return;
  }
  PumpEnd out = first.index() == 1 ? std::get<1>(first) : std::get<2>(first);
  if (out.why == SessionEnd::kEngineExited) {
    co_await lastLines();
    co_return;
  }
  // The client went while the engine answered: the engine finishes its hand-over alone.
  stopOutput();
  closeConn(delivery_.midLine || out.why == SessionEnd::kClientStalled);
  if (out.why == SessionEnd::kClientStalled) logCopyEnd(out);
  Error ready = co_await rt_.awaitReady(run_, asked.value, rec_.remote, true);
  if (!ready) {
    outcome_.engine = RelayOutcome::Engine::kHandedOver;
  } else if (run_->done.raised()) {
    outcome_.engine = RelayOutcome::Engine::kExited;
    outcome_.sessionErr = run_->exitErr();
  } else {
    engineStuck(ready);
  }
}

// Completes when the session has held its engine for the hold limit while a waiting client
// claims this hold (Pool::Hold: one client ends one session at most), having warned the
// client the notice time before (the limit, when shorter); never without a limit. The time
// held counts from the start of the relay, whoever waits; the warning and the end need a
// claim, and one that comes once the limit has passed is warned at once, with the end the
// notice time later. The count starts over whenever the claim goes (the line empties, or an
// engine of the pool came free for the client first).
asio::awaitable<PumpEnd> Relay::holdLimit() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (cfg_.maxHold <= Duration::zero()) {
    Notifier never(ex);
    co_await never.wait();  // until the race is over
    co_return PumpEnd{};
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point warnFrom = Clock::now() + cfg_.maxHold - holdNotice();
  asio::steady_timer timer(ex);
  Notifier lineMoved(ex);
  Pool::LineWatch watch(pool_, lineMoved);
  std::optional<Clock::time_point> endAt;
  for (;;) {
    const unsigned long long seen = lineMoved.generation();
    const Clock::time_point now = Clock::now();
    if (!hold_->claimed()) {
      endAt.reset();
      if (!co_await lineMoved.waitAfter(seen)) co_return PumpEnd{};  // cancelled
      continue;
    }
    const std::size_t waiting = pool_.waitingFor(rt_);
    if (!endAt && now >= warnFrom) {
      endAt = now + holdNotice();
      warn(waiting);
    }
    if (endAt && now >= *endAt) {
      logf("hold limit reached engine={} remote={} held={} waiting={}", rec_.engine.name,
           rec_.remote, formatDuration(heldFor()), waiting);
      co_return PumpEnd{SessionEnd::kHoldLimit, {}};
    }
    timer.expires_at(endAt ? *endAt : warnFrom);
    auto r = co_await (lineMoved.waitAfter(seen) || timer.async_wait(kTupleAwaitable));
    const bool cancelled =
        r.index() == 0 ? !std::get<0>(r) : static_cast<bool>(std::get<0>(std::get<1>(r)));
    if (cancelled) co_return PumpEnd{};
  }
}

// Tells the client its session ends in the notice time. The line joins the engine's
// output, so the output pump, the connection's only writer, sends it between two whole
// lines; one that does not fit in a full queue is not worth waiting for.
void Relay::warn(std::size_t waiting) {
  const Duration notice = holdNotice();
  std::string line = holdWarningLine(waiting, notice);
  const bool queued = run_->lines.tryPush(line);
  logf("hold limit warning engine={} remote={} held={} waiting={} ends_in={}{}",
       rec_.engine.name, rec_.remote, formatDuration(heldFor()), waiting,
       formatDuration(notice), queued ? "" : " (not sent: output queue full)");
}

asio::awaitable<void> Relay::drainUntilInputEnds() {
  inputCut_.cut.raise();
  while (!inDone_.full()) {
    EngineRuntime::drainLines(*run_);
    co_await (inDone_.readyEvent().wait() || run_->lines.waitReadable());
  }
  EngineRuntime::drainLines(*run_);
}

void Relay::stopOutput() {
  stop_.raise();
  run_->lines.wake();
}

void Relay::closeConn(bool reset) {
  if (reset) {
    rec_.conn.reset();
    return;
  }
  // A read still pending (the client pump's, cut or not) ends now, not at the client's whim.
  std::error_code ignored;
  rec_.conn.socket().cancel(ignored);
  tcp::socket sock = rec_.conn.releaseSocket();
  if (!sock.is_open()) return;
  const asio::any_io_executor ex = sock.get_executor();
  spawnTask(ex, "lingering close", lingerClose(std::move(sock), cfg_.deliveryWait));
}

void Relay::dropConn(bool reset) {
  if (reset) {
    rec_.conn.reset();
  } else {
    rec_.conn.close();
  }
}

void Relay::logCopyEnd(const PumpEnd& e) const {
  if (!e.copy || !e.err || e.err.is(errClosedConn())) return;
  logf("{} engine={} remote={} err={}", e.copy, rec_.engine.name, rec_.remote, e.err);
}

}  // namespace corvane
