// The lease phase of a session: the client gets an engine of its port's pool, at once when one
// is free, or after waiting in the pool's line, first come first served; the engine is then
// its own (EngineLease) until the session ends. While the client waits its connection is
// watched: the lines it sends meanwhile are taken into its reader, within a budget, so that
// the end of its input behind them is seen, and a client that has gone leaves the line at
// once. Everything here lives in the session task on the io thread; a lease borrows the
// engine's runtime, which lives for the run.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "engine/runtime.h"
#include "io/async.h"
#include "session/admit.h"
#include "session/forward.h"
#include "session/pool.h"

namespace corvane {

// Exclusive use of the engine: its session mutex, held through a ticket, and its `active`
// flag. Let go of on every way out: the flag is cleared, then the mutex passes to the next
// session in line.
class EngineLease {
 public:
  EngineLease(EngineRuntime& rt, AsyncMutex::Ticket ticket) : rt_(&rt), ticket_(std::move(ticket)) {
    rt.active = true;
  }
  EngineLease(EngineLease&& other) noexcept
      : rt_(std::exchange(other.rt_, nullptr)), ticket_(std::move(other.ticket_)) {}
  EngineLease& operator=(EngineLease&&) = delete;
  EngineRuntime& runtime() const { return *rt_; }
  ~EngineLease() {
    if (rt_) rt_->active = false;
    // ticket_ goes next and unlocks.
  }

 private:
  EngineRuntime* rt_;
  AsyncMutex::Ticket ticket_;
};

// What a waiting client's reader takes in while it waits: its lines up to this many bytes.
// Beyond it the rest stays in the socket, where no read shows the end of input behind it; the
// connection's state is looked at once a second instead.
inline constexpr std::size_t kWaitingInputBudget = kClientReadBuffer;

// Exclusive use of an engine of the pool: the first free one the client may use (`eligible`,
// one flag per member), or the first to come free, first come first served. Meanwhile the
// client's connection is watched, and what it sends is taken into `reader` (within
// kWaitingInputBudget) and delivered in order at its turn. A client that has gone gives up its
// place at once and costs the engines nothing: a reset; an end of input with nothing sent; or
// an end of input behind its lines from a client that closed its connection rather than only
// its sending side (which the bridge tells apart by one urgent byte that a receiver never sees
// in its stream, and that a closed connection answers with a reset). Nothing when the client
// has gone, or a news line (-queue-info) could not be written. `books`, `reader` and `pool`
// must outlive the wait.
asio::awaitable<std::optional<EngineLease>> waitForEngine(SessionBooks& books, ClientReader& reader,
                                                          Pool& pool,
                                                          const std::vector<bool>& eligible);

}  // namespace corvane
