#include "session/session.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "engine/args.h"
#include "io/net.h"
#include "session/admit.h"
#include "session/pool.h"
#include "session/wait.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

asio::awaitable<Error> doAuth(ClientConn& conn, ClientReader& reader, const std::string& token,
                              Duration limit) {
  Result<std::string> line = co_await readAuthLine(conn, reader, limit);
  if (!line.ok()) co_return line.err;
  if (!authLineMatches(line.value, token)) co_return Error::make("invalid auth line");
  co_return Error{};
}

bool authLineMatches(std::string_view line, std::string_view token) {
  std::string expected = "AUTH ";
  expected.append(token);
  return constantTimeEquals(trim(line), expected);
}

namespace {

// The pending error of a connection the peer has reset, or none; `context` names the
// connection ("read tcp L->R", with the addresses taken at the accept: a reset socket has no
// peer to ask for).
Error pendingSocketError(tcp::socket& conn, const std::string& context) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr) {
    return Error::fromErrno(soerr, context);
  }
  return {};
}

// Completes with the connection's pending error once the peer resets it; runs until then or
// until it is cancelled (the loser of a race), which gives no error. Reads nothing, so it never
// takes bytes from the client pump. `context` must outlive it.
asio::awaitable<Error> watchClientFailure(tcp::socket& conn, const std::string& context) {
  asio::steady_timer calm(conn.get_executor());
  for (;;) {
    // Looked at before every wait: a reset that came before the wait began is no new event.
    if (Error err = pendingSocketError(conn, context)) co_return err;
    auto [ec] = co_await conn.async_wait(tcp::socket::wait_error, kTupleAwaitable);
    if (ec) co_return Error{};  // cancelled, or the socket is closed
    if (Error err = pendingSocketError(conn, context)) co_return err;
    // A wake-up without an error (the peer's end of input, for one) is the pump's business;
    // look again a little later rather than spin on a condition that stays.
    calm.expires_after(std::chrono::milliseconds(100));
    auto [cec] = co_await calm.async_wait(kTupleAwaitable);
    if (cec) co_return Error{};
  }
}

// Closes a connection after the bridge has said all it will: what the client sent that was
// never read is taken off the socket first, since closing on unread bytes resets the
// connection, and a reset can discard the last lines before the client has read them.
void closeQuietly(ClientConn& conn) {
  if (conn.socket().is_open()) {
    const int fd = conn.socket().native_handle();
    char sink[4096];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  conn.close();
}

// The session as the phases after the lease see it: its connection and addresses, from its
// books, and the engine it got.
struct SessionRecord {
  SessionRecord(SessionBooks& books, const EngineSpec& engine)
      : conn(books.conn),
        engine(engine),
        ends(books.ends),
        remote(books.remote),
        local(books.local),
        id(books.id) {}

  ClientConn& conn;
  const EngineSpec& engine;
  const ConnEnds& ends;  // as the accept took them
  const std::string& remote;
  const std::string& local;
  const std::int64_t id;
};

// The ready handshake, counted as a failed one when it fails on an engine that is still
// running (one that has exited meanwhile is counted by its exit).
asio::awaitable<Error> countedReset(EngineRuntime& rt, const RunningEngine& run,
                                    asio::awaitable<Error> handshake) {
  Error err = co_await std::move(handshake);
  if (err && !run.done.raised()) ++rt.metrics.handshakeFailures;
  co_return err;
}

// Resolves the launch arguments, makes sure the engine runs and brings it to ready. The
// process, or nothing when the session must end (the reason is logged; a failed handshake has
// stopped the process).
asio::awaitable<std::shared_ptr<RunningEngine>> prepareEngine(SessionRecord& rec,
                                                              EngineRuntime& rt,
                                                              const Config& cfg) {
  const EngineSpec& engine = rec.engine;
  auto args = co_await resolveEngineArgs(engine, cfg);
  if (!args.ok()) {
    logf("engine args resolution failed engine={} remote={} err={}", engine.name, rec.remote,
         args.err);
    co_return nullptr;
  }
  auto started = rt.ensureRunning(args.value, rec.remote);
  if (!started.ok()) {
    logf("failed to start engine={} remote={} cmd={} args={} err={}", engine.name, rec.remote,
         engine.lc0Path, formatList(args.value), started.err);
    co_return nullptr;
  }
  std::shared_ptr<RunningEngine> run = started.value;
  Error err = co_await countedReset(rt, *run, rt.resetToReady(run, rec.remote));
  // With option reset on, a new process first tells the bridge what its options are.
  if (!err && cfg.resetOptions && !run->options.learned()) {
    err = co_await countedReset(rt, *run, rt.learnOptions(run, rec.remote));
  }
  if (err) {
    logf("engine reset before session failed engine={} remote={} err={}", engine.name,
         rec.remote, err);
    co_await rt.stopProcess("failed pre-session reset");
    co_return nullptr;
  }
  co_return run;
}

// How the forwarding ended: what ended it (none after a quit or the client's end of input),
// the client pump's own result, which tells whether the engine stopped taking input, and how
// the wind-down after a finished client went: the engine settled (ready, and owing nothing),
// or gave no readyok within the ready wait.
struct RelayEnd {
  Error sessionErr;
  Error inputErr;
  bool settled = false;
  bool answerMissing = false;
  bool readyTimedOut = false;
};

// The two pumps of one session, the stop signal of the output pump and the mailboxes of their
// results. run() starts both pumps and a supervisor as children of the awaiting coroutine, so
// neither pump can outlive the locals it borrows, whatever happens.
class Pumps {
 public:
  Pumps(SessionRecord& rec, ClientReader& reader, EngineRuntime& rt,
        std::shared_ptr<RunningEngine> run, Pool& pool, const Config& cfg,
        const asio::any_io_executor& ex)
      : rec_(rec), reader_(reader), rt_(rt), run_(std::move(run)), pool_(pool), cfg_(cfg),
        stop_(ex), inDone_(ex), outDone_(ex), inputCut_(ex) {
    windDown_.quiet = cfg.answerWait;
  }

  asio::awaitable<RelayEnd> run() {
    co_await (input() && output() && supervise());
    RelayEnd end = end_;
    end.inputErr = inDone_.peek().value_or(Error{});
    if (!end.sessionErr) end.sessionErr = outputFailure();
    co_return end;
  }

 private:
  asio::awaitable<void> input() {
    inDone_.put(co_await forwardClientInput(rt_, reader_, run_, cfg_.authToken.empty(),
                                            rec_.remote, &inputCut_));
  }
  asio::awaitable<void> output() {
    outDone_.put(co_await forwardEngineOutput(rec_.conn, run_->lines, run_->inFlight, cfg_,
                                              rec_.engine, rec_.ends, stop_,
                                              rt_.metrics.linesToClient, windDown_));
  }

  // Waits for the first end (the engine's exit, either pump's result, a reset of the client
  // while its pump is stuck on an engine that stopped reading, or the hold limit), then stops
  // the output pump and closes the connection, which ends the client pump's read.
  asio::awaitable<void> supervise() {
    auto first = co_await (run_->done.wait() || outDone_.readyEvent().wait() ||
                           inDone_.readyEvent().wait() ||
                           watchClientFailure(rec_.conn.socket(), reader_.context()) ||
                           holdLimit());
    std::size_t ended = first.index();
    if (ended == 4) {
      // The client pump forwards nothing more; a line on its way to the engine is finished
      // first (within the ready wait), so that the stop does not land in the middle of it.
      inputCut_.cut.raise();
      if (inputCut_.writing) {
        auto done = co_await (inDone_.readyEvent().wait() || run_->done.wait());
        if (done.index() == 1) ended = 0;
      }
    }
    // A client that has finished (its quit, or the end of its input) still gets the answers
    // to what it sent, as from an engine of its own: "uci" then "quit" in one go must bring
    // the "uciok". So does one whose hold has ended. One that failed, or whose engine is
    // gone, ends at once.
    if ((ended == 2 || ended == 4) && !inDone_.peek().value_or(Error{}) &&
        !run_->done.raised() && !outDone_.full()) {
      co_await windDown();
      co_return;
    }
    stopOutput();
    rec_.conn.close();
    const char* copyLine = nullptr;
    switch (ended) {
      case 0:
        end_.sessionErr = run_->exitErr();
        break;
      case 1:
        end_.sessionErr = outDone_.peek().value_or(Error{});
        copyLine = "output copy ended";
        break;
      case 2:
      case 4:
        end_.sessionErr = inDone_.peek().value_or(Error{});
        copyLine = "input copy ended";
        break;
      default:
        // Nothing else would ever notice a client that left while its pump is stuck.
        end_.sessionErr = std::get<3>(first);
        copyLine = "input copy ended";
        break;
    }
    if (copyLine && end_.sessionErr && !end_.sessionErr.is(errClosedConn())) {
      logf("{} engine={} remote={} err={}", copyLine, rec_.engine.name, rec_.remote,
           end_.sessionErr);
    }
  }

  // Completes when the session has held its engine for the hold limit while another client
  // waits for the engine, having warned the client the notice time before (the limit, when
  // shorter); never without a limit. The time held counts from the start of the relay,
  // whoever waits; the warning and the end need a client in the line, and one that comes once
  // the limit has passed is warned at once, with the end the notice time later. The count
  // starts over whenever the line empties.
  asio::awaitable<void> holdLimit() {
    if (cfg_.maxHold <= Duration::zero()) {
      Notifier never(co_await asio::this_coro::executor);
      co_await never.wait();  // until the race is over
      co_return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point warnFrom = Clock::now() + cfg_.maxHold - holdNotice();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    Notifier lineMoved(ex);
    Pool::LineWatch watch(pool_, lineMoved);
    std::optional<Clock::time_point> endAt;
    for (;;) {
      const unsigned long long seen = lineMoved.generation();
      const std::size_t waiting = pool_.waitingFor(rt_);
      const Clock::time_point now = Clock::now();
      if (waiting == 0) {
        endAt.reset();
        if (!co_await lineMoved.waitAfter(seen)) co_return;  // cancelled
        continue;
      }
      if (!endAt && now >= warnFrom) {
        endAt = now + holdNotice();
        warn(waiting);
      }
      if (endAt && now >= *endAt) {
        logf("hold limit reached engine={} remote={} held={} waiting={}", rec_.engine.name,
             rec_.remote, formatDuration(heldFor()), waiting);
        co_return;
      }
      timer.expires_at(endAt ? *endAt : warnFrom);
      auto r = co_await (lineMoved.waitAfter(seen) || timer.async_wait(kTupleAwaitable));
      const bool cancelled =
          r.index() == 0 ? !std::get<0>(r) : static_cast<bool>(std::get<0>(std::get<1>(r)));
      if (cancelled) co_return;
    }
  }

  // How long before the end of a hold its warning comes.
  Duration holdNotice() const { return std::min(cfg_.holdNotice, cfg_.maxHold); }
  Duration heldFor() const { return Duration(nowNS() - relayNS_); }

  // Stops the output pump, which waits on the engine's queue alone.
  void stopOutput() {
    stop_.raise();
    run_->lines.wake();
  }

  // Tells the client its session ends in the notice time. The line joins the engine's
  // output, so the output pump, the connection's only writer, sends it between two whole
  // lines; one that does not fit in a full queue is not worth waiting for.
  void warn(std::size_t waiting) {
    const Duration notice = holdNotice();
    std::string line = holdWarningLine(waiting, notice);
    const bool queued = run_->lines.tryPush(line);
    logf("hold limit warning engine={} remote={} held={} waiting={} ends_in={}{}",
         rec_.engine.name, rec_.remote, formatDuration(heldFor()), waiting,
         formatDuration(notice), queued ? "" : " (not sent: output queue full)");
  }

  // Ends a finished client's session once the engine has answered it: writes
  // "stop\nisready\n" (the search ends as at any hand-over) and lets the output pump relay
  // up to the readyok and the bestmove the search may still print. Ends early, without a
  // word, when the client goes meanwhile (it has finished anyway), and on the engine's exit;
  // with no readyok within the ready wait the engine has stopped answering.
  asio::awaitable<void> windDown() {
    std::string text = run_->input.atLineStart() ? std::string() : std::string("\n");
    text += "stop\nisready\n";
    run_->inFlight.noteSent("isready");
    windDown_.on = true;
    Error werr = co_await run_->input.writeSmall(text, cfg_.readyWait);
    if (werr.is(errTimeout())) end_.readyTimedOut = true;
    if (!werr) {
      asio::steady_timer limit(co_await asio::this_coro::executor);
      limit.expires_after(cfg_.readyWait);
      auto got = co_await (outDone_.readyEvent().wait() || run_->done.wait() ||
                           watchClientFailure(rec_.conn.socket(), reader_.context()) ||
                           limit.async_wait(kTupleAwaitable));
      if (got.index() == 1) end_.sessionErr = run_->exitErr();
      if (got.index() == 3) end_.readyTimedOut = true;
    }
    stopOutput();
    // A client gone meanwhile, or a write that failed on it, ends the wind-down quietly: the
    // client had said it was done.
    end_.settled = windDown_.settled;
    end_.answerMissing = windDown_.answerMissing;
    quietOutput_ = true;
    closeQuietly(rec_.conn);
  }

  // The error of an output copy that failed on its own, which a race won by the client pump's
  // end of input hides: when a connection fails while output is on its way, the send takes
  // the error and the client pump's read then finds only an end of input. Logged here, as the
  // race would have. Nothing for an output pump that was stopped or lost its connection to
  // the session's close.
  Error outputFailure() {
    if (quietOutput_) return {};
    Error err = outDone_.peek().value_or(Error{});
    if (!err || err.is(errClosedConn())) return {};
    logf("output copy ended engine={} remote={} err={}", rec_.engine.name, rec_.remote, err);
    return err;
  }

  SessionRecord& rec_;
  ClientReader& reader_;
  EngineRuntime& rt_;
  std::shared_ptr<RunningEngine> run_;
  Pool& pool_;
  const Config& cfg_;
  Event stop_;
  Mailbox<Error> inDone_;
  Mailbox<Error> outDone_;
  InputCut inputCut_;
  const std::int64_t relayNS_ = nowNS();
  WindDown windDown_;
  bool quietOutput_ = false;
  RelayEnd end_;
};

// Brings the engine back to ready after the forwarding, or stops it when it does not answer.
asio::awaitable<void> restoreEngine(SessionRecord& rec, EngineRuntime& rt,
                                    std::shared_ptr<RunningEngine> run, const RelayEnd& end) {
  const EngineSpec& engine = rec.engine;
  Error resetErr;
  if (end.settled && !rt.cfg.resetOptions) {
    // The wind-down has brought the engine to ready: the hand-over is done.
    run->inFlight.handedOver(end.answerMissing);
    co_return;
  }
  if (end.readyTimedOut) {
    resetErr = Error::make(fmt::format("timed out waiting for readyok engine={} remote={}",
                                       engine.name, rec.remote));
    if (!run->done.raised()) ++rt.metrics.handshakeFailures;
  } else if (end.inputErr.is(errTimeout())) {
    // The client pump gave up on a pipe that stayed full for the whole ready wait: the engine
    // has stopped reading, and would not take the handshake either.
    resetErr = Error::make(fmt::format("engine took no input for {} engine={} remote={}",
                                       formatDuration(rt.cfg.readyWait), engine.name, rec.remote));
    if (!run->done.raised()) ++rt.metrics.handshakeFailures;
  } else {
    resetErr = co_await countedReset(rt, *run, rt.resetAfterSession(run, rec.remote));
  }
  if (resetErr) {
    logf("engine reset after session failed engine={} remote={} err={}", engine.name, rec.remote,
         resetErr);
    co_await rt.stopProcess("failed post-session reset");
  }
}

// Everything after the lease, in a frame of its own: a waiting session's frame holds none of
// its locals.
asio::awaitable<void> serveLeased(SessionBooks& books, ClientReader& reader, EngineLease& lease,
                                  Pool& pool, const Config& cfg,
                                  std::optional<CountedSession>& counted) {
  EngineRuntime& rt = lease.runtime();
  const EngineSpec& engine = *rt.spec;
  books.servedBy(engine);
  if (!counted) counted.emplace(rt.metrics, books.acceptNS);
  SessionRecord rec(books, engine);

  std::shared_ptr<RunningEngine> run = co_await prepareEngine(rec, rt, cfg);
  if (!run) co_return;

  Pumps pumps(rec, reader, rt, run, pool, cfg, co_await asio::this_coro::executor);
  RelayEnd end = co_await pumps.run();
  co_await restoreEngine(rec, rt, run, end);

  if (end.sessionErr && !end.sessionErr.is(errEOF())) {
    logf("session ended engine={} remote={} err={}", engine.name, rec.remote, end.sessionErr);
  }
}

}  // namespace

asio::awaitable<void> handleConn(tcp::socket sock, ConnEnds ends, const Config& cfg,
                                 ServerState& state, Pool& pool,
                                 std::shared_ptr<asio::ssl::context> tls,
                                 std::shared_ptr<const UserTable> users) {
  ClientConn conn(std::move(sock), std::move(tls));
  // The handshake comes before the session exists in the books: a client that cannot speak
  // TLS, or not with a certificate the bridge accepts, never waits for the engine.
  if (conn.tls()) {
    if (Error err = co_await conn.handshake(cfg.authWait)) {
      logf("tls handshake failed engine={} remote={} err={}", pool.label(), ends.remote, err);
      conn.close();
      co_return;
    }
  }
  // With a users file the "connection start" line waits for the AUTH line, to name the user.
  SessionBooks books(conn, std::move(ends), state, pool, users != nullptr);
  // A pool of several counts each session on the engine it gets, once it has one.
  std::optional<CountedSession> counted;
  if (pool.single()) counted.emplace(pool.home().metrics);
  ClientReader reader(conn, kClientReadBuffer, kClientLineLimit,
                      "read tcp " + books.local + "->" + books.remote);

  std::optional<Admission> admitted = co_await admitClient(books, reader, pool, cfg, users.get());
  if (!admitted) co_return;

  std::optional<EngineLease> lease =
      co_await waitForEngine(books, reader, pool, admitted->eligible);
  if (!lease) co_return;
  co_await serveLeased(books, reader, *lease, pool, cfg, counted);
}

}  // namespace corvane
