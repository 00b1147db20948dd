// The two line pumps of a client session and the identity rewrite. Both pumps run as tasks
// of their own on the io thread, borrow the session's connection, reader and stop signal (the
// session outlives them: it waits for both results before it returns), and report their end
// as an error value. Neither pump logs or closes anything: the session does.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "engine/runtime.h"
#include "io/async.h"
#include "io/client_conn.h"
#include "io/line_reader.h"
#include "io/net.h"

namespace corvane {

using ClientReader = LineReader<ClientConn>;

inline constexpr std::size_t kClientReadBuffer = 4096;
inline constexpr std::size_t kClientLineLimit = 1024 * 1024;

// What one client line is to the client pump: the client's "quit" (the line trimmed is
// exactly that), which ends the session and never reaches the engine, and whether it counts
// as input for the engine idle stop (any line that is not blank).
struct ClientLineRole {
  bool quit = false;
  bool input = false;
};
ClientLineRole clientLineRole(std::string_view line);

// Client to engine: forwards every client line to the engine's stdin unchanged, stamps
// `rt.lastInputNS` for every non-blank line, notes the searches and readiness checks it
// hands the engine (`run->inFlight`) and, with option reset on, the options it sets
// (`run->options`), and ends without error at a "quit" line (which never
// reaches the engine) or at the end of the client's input. When `withholdAuth` is set (the
// bridge has no token), a first line that begins with "AUTH " is not forwarded either: it
// holds a token meant for a bridge, which has no business in the engine's input or its log
// file; that is logged once, with `remote`.
asio::awaitable<Error> forwardClientInput(EngineRuntime& rt, ClientReader& reader,
                                          std::shared_ptr<RunningEngine> run,
                                          bool withholdAuth = false,
                                          std::string_view remote = {});

// The end of a session whose client has finished (its "quit" or the end of its input): the
// session has sent the engine "stop\nisready\n" and switched `on`; the output pump goes on
// relaying the engine's answers, ends at the readyok of that "isready" (which the client never
// sees) or, when a search may still print its "bestmove", at that bestmove (relayed) or after
// `quiet` of the engine's silence (`answerMissing`), and then sets `settled`. Owned by the
// session.
struct WindDown {
  bool on = false;
  bool settled = false;
  bool answerMissing = false;
  Duration quiet{0};
};

// Engine to client: sends every queued engine line to `dst`, one write per line (one TLS
// record per line on TLS), through the identity rewrite (`ends` are dst's addresses as the
// accept took them; the local one goes into the rewrite), noting the answers it takes in
// `answers` and counting the lines it sent in `linesSent`. A "bestmove" that belongs to no
// search of this client (one an earlier client left running) is dropped. Ends without error
// when `stop` is raised (queued lines stay queued), when the queue has ended and is empty, or
// when `windDown` is settled; ends with the error of a failed write. Everything borrowed must
// outlive it.
asio::awaitable<Error> forwardEngineOutput(ClientConn& dst, LineQueue& src, InFlight& answers,
                                           const Config& cfg, const EngineSpec& engine,
                                           const ConnEnds& ends, Event& stop,
                                           std::uint64_t& linesSent, WindDown& windDown);

}  // namespace corvane
