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
#include "session/relay.h"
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
  rec.life.enter(SessionPhase::kHandshake);
  Error err = co_await countedReset(rt, *run, rt.resetToReady(run, rec.remote));
  // With option reset on or an options file, a new process first tells the bridge what its
  // options are (and then gets the operator's presets).
  if (!err && rt.wantsOptionList() && !run->options.learned()) {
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

// Brings the engine back to ready after the relay, or stops it when it does not answer: the
// hand-over a client that left could not have, the options put back, or nothing at all when
// the wind-down has handed the engine over already.
asio::awaitable<void> restoreEngine(SessionRecord& rec, EngineRuntime& rt,
                                    std::shared_ptr<RunningEngine> run,
                                    const RelayOutcome& out) {
  rec.life.enter(SessionPhase::kRestoring);
  Error resetErr;
  switch (out.engine) {
    case RelayOutcome::Engine::kHandedOver:
      if (!rt.cfg.resetOptions) co_return;
      resetErr = co_await countedReset(rt, *run, rt.resetAfterSession(run, rec.remote));
      break;
    case RelayOutcome::Engine::kStuck:
      resetErr = out.engineErr;
      if (!run->done.raised()) ++rt.metrics.handshakeFailures;
      break;
    case RelayOutcome::Engine::kUnsettled:
    case RelayOutcome::Engine::kExited:
      // An exited process answers with its exit error at once.
      resetErr = co_await countedReset(rt, *run, rt.resetAfterSession(run, rec.remote));
      break;
  }
  if (resetErr) {
    logf("engine reset after session failed engine={} remote={} err={}", rec.engine.name,
         rec.remote, resetErr);
    co_await rt.stopProcess("failed post-session reset");
  }
}

// Everything a session does once it holds its engine, in a frame of its own: a client that
// waits holds none of it.
asio::awaitable<void> serveLeased(SessionBooks& books, ClientReader& reader, Pool& pool,
                                  const Config& cfg, EngineLease lease,
                                  std::optional<CountedSession>& counted) {
  EngineRuntime& rt = lease.runtime();
  const EngineSpec& engine = *rt.spec;
  books.life.enter(SessionPhase::kLeased);
  books.servedBy(engine);
  if (!counted) {
    counted.emplace(rt.metrics, books.acceptNS);
    counted->endsAs(books.life.endRef());
  }
  SessionRecord rec{books.conn, engine, books.ends, books.remote, books.local, books.life};

  std::shared_ptr<RunningEngine> run = co_await prepareEngine(rec, rt, cfg);
  if (!run) {
    books.life.endAs(SessionEnd::kPrepareFailed);
    co_return;
  }
  Relay relay(rec, reader, rt, run, pool, cfg, co_await asio::this_coro::executor);
  RelayOutcome out = co_await relay.run();
  co_await restoreEngine(rec, rt, run, out);
  books.life.enter(SessionPhase::kReleased);

  if (out.sessionErr && !out.sessionErr.is(errEOF())) {
    logf("session ended engine={} remote={} err={}", engine.name, rec.remote, out.sessionErr);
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
  if (pool.single()) {
    counted.emplace(pool.home().metrics);
    counted->endsAs(books.life.endRef());
  }
  ClientReader reader(conn, kClientReadBuffer, kClientLineLimit,
                      "read tcp " + books.local + "->" + books.remote);

  std::optional<Admission> admitted = co_await admitClient(books, reader, pool, cfg, users.get());
  if (!admitted) {
    books.life.endAs(SessionEnd::kRefused);
    co_return;
  }
  books.life.enter(SessionPhase::kWaiting);
  std::optional<EngineLease> lease =
      co_await waitForEngine(books, reader, pool, admitted->eligible);
  if (!lease) {
    books.life.endAs(SessionEnd::kLeftWaiting);
    co_return;
  }
  co_await serveLeased(books, reader, pool, cfg, std::move(*lease), counted);
}

}  // namespace corvane
