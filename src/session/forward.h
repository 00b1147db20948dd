// The two line pumps of a client session and the identity rewrite. Both pumps run as tasks
// of their own on the io thread, borrow the session's connection, reader and stop signal (the
// session outlives them: it waits for both results before it returns), and report their end
// as an error value. Neither pump logs or closes anything: the session does.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "engine/runtime.h"
#include "io/async.h"
#include "io/client_conn.h"
#include "io/line_reader.h"
#include "io/net.h"
#include "session/life.h"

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

// How a session ends its client pump from outside without cutting a line short: once `cut`
// is raised the pump forwards nothing more, and ends after the line it is writing or at its
// next read. `writing` tells whether a line is on its way to the engine at the moment; while
// it is not, the pump is waiting for the client and the engine's input is free. Owned by the
// session.
struct InputCut {
  explicit InputCut(const asio::any_io_executor& ex) : cut(ex) {}
  Event cut;
  bool writing = false;
};

// How a pump ended: the reason it gives the session, and the error behind it when there was
// one. kOpen: it was stopped or cut from outside.
struct PumpEnd {
  SessionEnd why = SessionEnd::kOpen;
  Error err;
  // Which copy saw it, for the session's log line ("input copy ended ..."); set by the
  // session, which runs the pumps.
  const char* copy = nullptr;
};

// Client to engine: forwards every client line to the engine's stdin unchanged, stamps
// `rt.lastInputNS` for every non-blank line, tells the engine's books what it hands the
// engine (`run->books`) and, with option reset on, the options it sets (`run->options`).
// Ends with kQuit at a "quit" line (which never reaches the engine), kInputEnded at the end
// of the client's input, kClientGone on a failed read, kEngineStuck when the engine takes no
// input for the ready wait, kEngineExited when its input is gone, or kOpen once `stop` is cut
// (when given).
// When `withholdAuth` is set (the bridge has no token), a first line that begins with
// "AUTH " is not forwarded either: it holds a token meant for a bridge, which has no business
// in the engine's input or its log file; that is logged once, with `remote`.
asio::awaitable<PumpEnd> forwardClientInput(EngineRuntime& rt, ClientReader& reader,
                                            std::shared_ptr<RunningEngine> run,
                                            bool withholdAuth = false,
                                            std::string_view remote = {},
                                            InputCut* stop = nullptr);

// What the output pump owes the client beyond the stream itself, shared with the session
// that owns it. Once `until` is set (the number of the bridge's isready of a wind-down), the
// pump ends with kOpen as soon as it has sent every line the engine printed before that
// isready's readyok. `midLine` is set while a send is under way or was given up part way:
// closing the connection then must reset it.
struct Delivery {
  std::optional<std::uint64_t> until;
  bool midLine = false;
};

// Engine to client: sends the engine's lines to `dst` as they come, every whole line queued
// at the moment in one gathering write (on TLS, in records of up to 16 KiB), no line waiting
// for one that has not arrived, each through the identity rewrite (`ends` are dst's
// addresses as the accept took them; the local one goes into the rewrite), counting the
// lines it sent in `linesSent`. Ends with kOpen when `stop` is raised (queued lines stay
// queued; whoever raises it calls the queue's wake()) or once `delivery` is complete; with
// kEngineExited when the engine's output has ended and every line of it has been sent; with
// kClientGone on a failed write; with kClientStalled when the client takes nothing for
// cfg.deliveryWait. Everything borrowed must outlive it.
asio::awaitable<PumpEnd> forwardEngineOutput(ClientConn& dst, RunningEngine& run,
                                             const Config& cfg, const EngineSpec& engine,
                                             const ConnEnds& ends, Event& stop,
                                             std::uint64_t& linesSent, Delivery& delivery);

}  // namespace corvane
