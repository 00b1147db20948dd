#include "session/session.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "engine/args.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char sink = diff;
  return sink == 0;
}

asio::awaitable<Error> doAuth(tcp::socket& conn, ClientReader& reader, const std::string& token,
                              Duration limit) {
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_after(limit);
  auto got = co_await (reader.readLine(kAuthLineLimit) || deadline.async_wait(kTupleAwaitable));
  if (got.index() == 1) {
    co_return Error::wrap("failed reading auth line",
                          Error::wrap("read tcp " + localText(conn) + "->" + remoteText(conn),
                                      errTimeout()));
  }
  const LineRead& line = std::get<0>(got);
  if (line.err) co_return Error::wrap("failed reading auth line", line.err);
  std::string expected = "AUTH " + token;
  if (!constantTimeEquals(trim(line.line), expected)) co_return Error::make("invalid auth line");
  co_return Error{};
}

namespace {

// Completes with the connection's pending error once the peer resets it; runs until then or
// until it is cancelled (the loser of a race). Reads nothing, so it never takes bytes from
// the client pump.
asio::awaitable<Error> watchClientFailure(tcp::socket& conn, const ClientReader& reader) {
  (void)reader;
  asio::steady_timer calm(conn.get_executor());
  for (;;) {
    auto [ec] = co_await conn.async_wait(tcp::socket::wait_error, kTupleAwaitable);
    if (ec) co_return Error{};  // cancelled, or the socket is closed
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr) {
      co_return Error::fromErrno(soerr, "read tcp " + localText(conn) + "->" + remoteText(conn));
    }
    // A wake-up without an error (the peer's end of input, for one) is the pump's business;
    // look again a little later rather than spin on a condition that stays.
    calm.expires_after(std::chrono::milliseconds(100));
    auto [cec] = co_await calm.async_wait(kTupleAwaitable);
    if (cec) co_return Error{};
  }
}

void closeConn(tcp::socket& conn) {
  std::error_code ec;
  conn.shutdown(tcp::socket::shutdown_both, ec);
  conn.close(ec);
}

}  // namespace

asio::awaitable<void> handleConn(tcp::socket conn, Config cfg, ServerState& state,
                                 EngineSpec& engine) {
  EngineRuntime& rt = *engine.runtime;
  const std::string remote = remoteText(conn);
  const std::string local = localText(conn);
  const std::int64_t sessionID = state.nextSessionID.fetch_add(1) + 1;
  registerSession(state, SessionInfo{sessionID, remote, local, engine.name, engine.port,
                                     fmt::format("session-{}", sessionID),
                                     std::chrono::system_clock::now()});
  logf("connection start engine={} remote={}", engine.name, remote);

  // The clean-up runs on every way out, in reverse order of arming: engine release, end of
  // session, close of the connection.
  bool engineHeld = false;
  auto finish = [&] {
    if (engineHeld) {
      rt.active.store(false);
      rt.sessionMu.unlock();
    }
    state.activeSessions.fetch_sub(1);
    state.lastActivityNS.store(nowNS());
    unregisterSession(state, sessionID);
    logf("connection end engine={} remote={}", engine.name, remote);
    closeConn(conn);
  };

  const std::string& token = cfg.authToken;
  ClientReader reader(conn, kClientReadBuffer, kClientLineLimit,
                      "read tcp " + local + "->" + remote);

  if (!token.empty()) {
    Error err = co_await doAuth(conn, reader, token, cfg.authWait);
    if (err) {
      logf("auth failed engine={} remote={} err={}", engine.name, remote, err);
      co_await asio::async_write(conn, asio::buffer("unauthorized\n", 13), kTupleAwaitable);
      finish();
      co_return;
    }
    logf("auth success engine={} remote={}", engine.name, remote);
  }

  co_await rt.sessionMu.lock();
  rt.active.store(true);
  engineHeld = true;

  auto args = co_await resolveEngineArgs(engine, cfg);
  if (!args.ok()) {
    logf("engine args resolution failed engine={} remote={} err={}", engine.name, remote,
         args.err);
    finish();
    co_return;
  }

  auto started = rt.ensureRunning(args.value, remote);
  if (!started.ok()) {
    logf("failed to start engine={} remote={} cmd={} args={} err={}", engine.name, remote,
         engine.lc0Path, formatList(args.value), started.err);
    finish();
    co_return;
  }
  std::shared_ptr<RunningEngine> run = started.value;

  Error preErr = co_await rt.resetToReady(run, remote);
  if (preErr) {
    logf("engine reset before session failed engine={} remote={} err={}", engine.name, remote,
         preErr);
    co_await rt.stopProcess("failed pre-session reset");
    finish();
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  Event stopForward(ex);
  Mailbox<Error> inDone(ex);
  Mailbox<Error> outDone(ex);
  auto inputPump = [](EngineRuntime& rt, ClientReader& reader, std::shared_ptr<RunningEngine> run,
                      Mailbox<Error>& box) -> asio::awaitable<void> {
    box.put(co_await forwardClientInput(rt, reader, std::move(run)));
  };
  auto outputPump = [](tcp::socket& conn, LineQueue& lines, const Config& cfg,
                       const EngineSpec& engine, Event& stop,
                       Mailbox<Error>& box) -> asio::awaitable<void> {
    box.put(co_await forwardEngineOutput(conn, lines, cfg, engine, conn, stop));
  };
  spawnTask(ex, "client input pump", inputPump(rt, reader, run, inDone));
  spawnTask(ex, "engine output pump", outputPump(conn, run->lines, cfg, engine, stopForward, outDone));

  Error clientErr;
  if (!run->done.raised() && !outDone.full() && !inDone.full()) {
    auto first = co_await (run->done.wait() || outDone.readyEvent().wait() ||
                           inDone.readyEvent().wait() || watchClientFailure(conn, reader));
    if (first.index() == 3) clientErr = std::get<3>(first);
  }
  Error sessionErr;
  bool outputStopped = false;
  if (clientErr && !run->done.raised() && !outDone.full() && !inDone.full()) {
    // The client went away while its pump was stuck writing to an engine that has stopped
    // reading: nothing else would ever notice, and the engine would stay held.
    sessionErr = clientErr;
    stopForward.raise();
    closeConn(conn);
    logf("input copy ended engine={} remote={} err={}", engine.name, remote, sessionErr);
  } else if (run->done.raised()) {
    stopForward.raise();
    closeConn(conn);
    sessionErr = run->exitErr();
  } else if (outDone.full()) {
    sessionErr = co_await outDone.take();
    stopForward.raise();
    closeConn(conn);
    if (sessionErr && !sessionErr.is(errClosedConn())) {
      logf("output copy ended engine={} remote={} err={}", engine.name, remote, sessionErr);
    }
    outputStopped = true;
  } else {
    sessionErr = co_await inDone.take();
    stopForward.raise();
    closeConn(conn);
    if (sessionErr && !sessionErr.is(errClosedConn())) {
      logf("input copy ended engine={} remote={} err={}", engine.name, remote, sessionErr);
    }
  }
  if (!outputStopped) co_await outDone.take();

  // The client pump may still be writing a line it read before the close; the reset must not
  // interleave with it. A pump stuck on an engine that has stopped reading counts as an
  // engine that does not answer.
  bool inputFinished = inDone.full();
  if (!inputFinished) {
    asio::steady_timer limit(ex);
    limit.expires_after(cfg.readyWait);
    auto got = co_await (inDone.readyEvent().wait() || limit.async_wait(kTupleAwaitable));
    inputFinished = got.index() == 0 || inDone.full();
  }

  Error resetErr;
  if (inputFinished) {
    resetErr = co_await rt.resetToReady(run, remote);
  } else {
    resetErr = Error::make(
        fmt::format("timed out waiting for readyok engine={} remote={}", engine.name, remote));
  }
  if (resetErr) {
    logf("engine reset after session failed engine={} remote={} err={}", engine.name, remote,
         resetErr);
    co_await rt.stopProcess("failed post-session reset");
  }
  // The client pump borrows this frame's reader; it has ended, or ends now that the engine
  // has been stopped and its pipe has gone.
  if (!inDone.full()) co_await inDone.take();

  if (sessionErr && !sessionErr.is(errEOF())) {
    logf("session ended engine={} remote={} err={}", engine.name, remote, sessionErr);
  }
  finish();
}

}  // namespace corvane
