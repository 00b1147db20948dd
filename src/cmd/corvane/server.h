// The bridge's start-up sequence after the options are read: engine runtimes and their idle
// monitors, the bridge idle monitor, the management and metrics listeners and one listener with its
// accept loop per engine. The Server object holds everything that lives for the whole run;
// main (or a test) builds it before the io_context runs and keeps it until the end.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "config/config.h"
#include "engine/runtime.h"
#include "state/server_state.h"

namespace corvane {

// An engine is its table entry (`engines[i]`, plain configuration) and its runtime
// (`runtimes[i]`, which points back at the entry).
struct Server {
  Config cfg;
  std::vector<EngineSpec> engines;
  ServerState state;
  std::vector<std::unique_ptr<EngineRuntime>> runtimes;
  // The ports actually bound, in table order (tests listen on port 0).
  std::vector<unsigned short> boundPorts;
  unsigned short mgmtPort = 0;
  unsigned short metricsPort = 0;
};

// Runs the start-up steps from the server state on: creates the runtimes and monitors, starts the management listener,
// opens every engine listener and starts its accept loop.
// Returns the first listen failure as "failed to listen for engine %s on %s: %v" (main makes
// it fatal). `srv.engines` must already hold the table; `srv` must outlive `io`'s tasks.
Error startServer(asio::io_context& io, Server& srv);

// The accept loop of one engine listener; never returns. Each connection becomes a session
// task, counted in `state.activeSessions` from the accept until the task ends.
asio::awaitable<void> runUCIAcceptLoop(asio::ip::tcp::acceptor ln, Config cfg, ServerState& state,
                                       EngineRuntime& rt);

// Ends the process with status 0 once no session has been active for `timeout`, checking
// every `tick`.
asio::awaitable<void> monitorIdleExit(Duration timeout, Duration tick, ServerState& state);

// How long the bridge has been without sessions (on the monotonic clock, since
// `lastActivityNS`) when that is at least `timeout` and none is active; nothing otherwise.
std::optional<Duration> idleBeyond(const ServerState& state, Duration timeout);

}  // namespace corvane
