// The relay of one session: the two pumps between the client and the engine, and the
// supervisor that ends them. The supervisor is the session's state machine from the moment
// the engine is ready to the moment the client's connection closes: relaying, then winding
// down (the client is done, or its time is up, and still gets the engine's answers to what it
// asked) or straight to the close, for one reason (SessionEnd), each transition in one place
// (Relay::end). What the engine still owes is the engine's books' business (books.h), never
// the relay's: the relay only asks the runtime for the hand-over and delivers lines.
//
// Delivery and the engine's health are judged apart. The engine is judged by its answers,
// read by its own reader whatever the client does; the client by what it takes of the output
// (a client that takes nothing for cfg.deliveryWait is given up on, and its connection reset).
// A client that has gone leaves the engine to the restore phase, never stuck on a full pipe:
// the supervisor takes the engine's output off its queue until the client pump has ended.
//
// Everything here lives in the session task on the io thread; the relay borrows the session's
// record, reader, runtime, pool and config, which outlive it.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/error.h"
#include "config/config.h"
#include "engine/runtime.h"
#include "io/async.h"
#include "session/forward.h"
#include "session/life.h"
#include "session/pool.h"

namespace corvane {

// The session as the phases after the lease see it: its connection and addresses, and the
// engine it got.
struct SessionRecord {
  ClientConn& conn;
  const EngineSpec& engine;
  const ConnEnds& ends;  // as the accept took them
  const std::string& remote;
  const std::string& local;
  SessionLife& life;
};

// What the relay leaves to the restore phase.
struct RelayOutcome {
  // The engine's state once the connection has closed.
  enum class Engine {
    kHandedOver,  // ready and owing nothing: a wind-down's readyok came
    kUnsettled,   // the client left while it relayed: the engine needs the hand-over
    kStuck,       // it stopped taking input or answering: `engineErr` says how
    kExited,      // the process is gone
  };
  Engine engine = Engine::kUnsettled;
  Error engineErr;
  Error sessionErr;  // what ended the session, for its log line; none after a quit
};

// Completes with the connection's pending error once the peer resets it; runs until then or
// until it is cancelled (the loser of a race), which gives no error. Reads nothing, so it never
// takes bytes from the client pump. `context` must outlive it.
asio::awaitable<Error> watchClientFailure(asio::ip::tcp::socket& conn, const std::string& context);

class Relay {
 public:
  Relay(SessionRecord& rec, ClientReader& reader, EngineRuntime& rt,
        std::shared_ptr<RunningEngine> run, Pool& pool, const Config& cfg,
        const asio::any_io_executor& ex);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Runs both pumps and the supervisor as children of one co_await, so neither pump can
  // outlive the locals it borrows, whatever happens; returns once all three have ended and
  // the connection is closed. The relay is kept until the engine is let go of (its hold of
  // the engine, for the hold limit, lasts as long).
  asio::awaitable<RelayOutcome> run();

 private:
  asio::awaitable<void> input();
  asio::awaitable<void> output();
  asio::awaitable<void> supervise();

  // The transitions, one per way the relay can end.
  asio::awaitable<void> end(PumpEnd first);
  asio::awaitable<void> windDown(PumpEnd why);
  asio::awaitable<void> lastLines();
  asio::awaitable<void> clientGone(PumpEnd why);
  void engineStuck(const Error& err);

  // The waits the supervisor races; each ends with what it saw, as a PumpEnd.
  asio::awaitable<PumpEnd> inputEnded();
  asio::awaitable<PumpEnd> outputEnded();
  asio::awaitable<PumpEnd> clientFailed();
  asio::awaitable<PumpEnd> holdLimit();

  // Stops the output pump, which waits on the engine's queue alone.
  void stopOutput();
  // Closes the connection of a client that is to get the rest: a reset when a line was cut
  // short (or the client stalled), else the sending side is shut and the socket handed to a
  // lingering close, so that the client gets the last lines whatever it sends meanwhile.
  void closeConn(bool reset = false);
  // Closes the connection of a client that has gone: a reset when a line was cut short.
  void dropConn(bool reset);
  // Logs a failed copy as the session's own line ("input copy ended ..."), but not the close
  // the session caused.
  void logCopyEnd(const PumpEnd& e) const;
  // Cuts the client pump and takes the engine's output off its queue until the pump has
  // ended, so that a pump waiting on a full pipe gets its line in.
  asio::awaitable<void> drainUntilInputEnds();

  Duration holdNotice() const { return std::min(cfg_.holdNotice, cfg_.maxHold); }
  Duration heldFor() const { return Duration(nowNS() - relayNS_); }
  void warn(std::size_t waiting);

  SessionRecord& rec_;
  ClientReader& reader_;
  EngineRuntime& rt_;
  std::shared_ptr<RunningEngine> run_;
  Pool& pool_;
  const Config& cfg_;
  Event stop_;
  Mailbox<PumpEnd> inDone_;
  Mailbox<PumpEnd> outDone_;
  InputCut inputCut_;
  Delivery delivery_;
  const std::int64_t relayNS_ = nowNS();
  std::optional<Pool::Hold> hold_;  // with a hold limit; lives as long as the relay's owner
  RelayOutcome outcome_;
};

}  // namespace corvane
