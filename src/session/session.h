// A client session: everything that happens on one accepted engine-port connection, from
// the accept to the close. It registers itself, optionally checks the client's AUTH line,
// waits its turn for the engine (first come, first served), makes sure the engine runs and
// is ready, pumps lines both ways, brings the engine back to ready and cleans up. The task
// owns the connection; it borrows the state and the engine entry, which live for the run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "session/forward.h"
#include "state/server_state.h"

namespace corvane {

asio::awaitable<void> handleConn(asio::ip::tcp::socket conn, Config cfg, ServerState& state,
                                 EngineSpec& engine);

// The longest AUTH line, line feed included. A client that has not authenticated holds no
// more line buffer than this, whatever it sends.
inline constexpr std::size_t kAuthLineLimit = 4096;

// Reads the first line within `limit` and checks it is "AUTH " + token (after trimming). A
// first line longer than kAuthLineLimit fails as a read error. Bytes behind the line stay in
// `reader`.
asio::awaitable<Error> doAuth(asio::ip::tcp::socket& conn, ClientReader& reader,
                              const std::string& token, Duration limit);

// Compares in a time that depends only on the length of `expected`.
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace corvane
