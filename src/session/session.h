// A client session: everything that happens on one accepted engine-port connection, from
// the accept to the close, in phases: admit (the AUTH line), lease (wait for the engine,
// first come, first served), prepare (arguments, start, ready handshake), relay (lines both
// ways) and restore (the handshake after the session, or a stop). The task owns the
// connection; it borrows the state and the engine's runtime (and through it the engine's
// table entry), which live for the run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "session/forward.h"
#include "state/server_state.h"

namespace corvane {

asio::awaitable<void> handleConn(asio::ip::tcp::socket conn, Config cfg, ServerState& state,
                                 EngineRuntime& rt);

// The longest AUTH line, line feed included. A client that has not authenticated holds no
// more line buffer than this, whatever it sends.
inline constexpr std::size_t kAuthLineLimit = 4096;

// Whether `line` (as read, line feed included) is the AUTH line of `token`: "AUTH " + token
// once white space is trimmed from both ends. Compared in a time that does not tell how much
// of it was right.
bool authLineMatches(std::string_view line, std::string_view token);

// Reads the first line within `limit` and checks it is "AUTH " + token (after trimming). A
// first line longer than kAuthLineLimit fails as a read error. Bytes behind the line stay in
// `reader`.
asio::awaitable<Error> doAuth(asio::ip::tcp::socket& conn, ClientReader& reader,
                              const std::string& token, Duration limit);

}  // namespace corvane
