// The bridge's start-up sequence after the options are read: engine runtimes and their idle
// monitors, the bridge idle monitor, the management and metrics listeners and one listener with its
// accept loop per engine. The Server object holds everything that lives for the whole run;
// main (or a test) builds it before the io_context runs and keeps it until the end.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "config/config.h"
#include "config/users.h"
#include "engine/runtime.h"
#include "io/crowd_memory.h"
#include "io/fd_reserve.h"
#include "io/tls.h"
#include "session/pool.h"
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
  // The TLS context new engine-port connections get; none when TLS is off. A reload replaces
  // it; sessions keep the one they started with.
  std::shared_ptr<asio::ssl::context> tls;
  // The users file new engine-port connections are admitted by; none without -users. A
  // reload replaces it; sessions keep the one they were accepted with.
  std::shared_ptr<const UserTable> users;
  // One per engine port, in table order of its first engine: the engines that share the
  // port (one each without -pools).
  std::vector<std::unique_ptr<Pool>> pools;
  // What crowds of engine-port connections leave in memory, for every accept loop.
  CrowdMemory crowd;
};

// Logs the limit on open descriptors as raiseDescriptorLimit left it.
void logDescriptorLimit(const DescriptorLimit& limit);

// Runs the start-up steps from the server state on: loads the TLS files and the users file
// (when set) and installs their reload on SIGHUP, creates the runtimes and monitors, starts
// the management listener, opens every engine port (one per pool) and starts its accept
// loop. Returns the TLS files' or the users file's failure, or the first listen failure as
// "failed to listen for engine %s on %s: %v" (main makes it fatal). `srv.engines` must
// already hold the table; `srv` must outlive `io`'s tasks.
Error startServer(asio::io_context& io, Server& srv);

// The accept loop of one engine port, that of `pool`; never returns. Each connection becomes
// a session task, counted in `state.activeSessions` from the accept until the task ends,
// with the TLS context `tls` holds at its accept (none: plain) and the users file `users`
// holds then (none: no users file). Every accept and every session's end is told to `crowd`.
// `cfg`, `tls`, `users` and `crowd` are borrowed for the run (the Server's own), and so is
// `cfg` by every session the loop starts.
asio::awaitable<void> runUCIAcceptLoop(asio::ip::tcp::acceptor ln, const Config& cfg,
                                       ServerState& state, Pool& pool,
                                       const std::shared_ptr<asio::ssl::context>& tls,
                                       const std::shared_ptr<const UserTable>& users,
                                       CrowdMemory& crowd);

// A SIGHUP handler, installed at once (with SA_RESTART) and removed with the object.
std::unique_ptr<asio::signal_set> catchHangup(const asio::any_io_executor& ex);

// At every signal `hangup` catches, for the rest of the run, reloads on the blocking pool
// the TLS files into `srv.tls` (when TLS is on) and the users file into `srv.users` (when
// set): new connections get the new ones, running sessions go on with theirs, and files that
// fail to load are logged with the reason and leave the old ones in place.
asio::awaitable<void> reloadOnHangup(std::unique_ptr<asio::signal_set> hangup, Server& srv);

// Ends the process with status 0 once no session has been active for `timeout`, checking
// every `tick`.
asio::awaitable<void> monitorIdleExit(Duration timeout, Duration tick, ServerState& state);

// How long the bridge has been without sessions (on the monotonic clock, since
// `lastActivityNS`) when that is at least `timeout` and none is active; nothing otherwise.
std::optional<Duration> idleBeyond(const ServerState& state, Duration timeout);

}  // namespace corvane
