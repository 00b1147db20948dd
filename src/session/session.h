// A client session: everything that happens on one accepted engine-port connection, from
// the accept to the close, in phases: admit (the AUTH line, by the single token or the users
// file; admit.h), lease (wait for the engine, or the first free one of the port's pool, first
// come, first served; pool.h), prepare (arguments, start, ready handshake), relay (lines both
// ways) and restore (the handshake after the session, or a stop); on a TLS port the TLS
// handshake comes before all of them. The task owns the connection; it borrows the state and
// the pool (and through it the engines' runtimes and table entries), which live for the run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/users.h"
#include "io/client_conn.h"
#include "io/net.h"
#include "session/forward.h"
#include "session/pool.h"
#include "state/server_state.h"

namespace corvane {

// A session on the port of `pool` (one engine, or several with -pools). `ends` are the
// connection's addresses as the accept took them. `tls`: the context of a TLS port, whose
// handshake (within cfg.authWait) comes first; none for a plain port. A failed handshake is
// logged and closes the connection before the session is registered or waits for an engine.
// `users`: the users file as it was at the accept (none: no users file); the session keeps
// it for its AUTH line, whatever a reload does meanwhile. `cfg` is borrowed: it must outlive
// the session (the Server's own, which lives for the run; a copy in every session's frame
// would cost each waiting client some 900 bytes).
asio::awaitable<void> handleConn(asio::ip::tcp::socket conn, ConnEnds ends, const Config& cfg,
                                 ServerState& state, Pool& pool,
                                 std::shared_ptr<asio::ssl::context> tls = nullptr,
                                 std::shared_ptr<const UserTable> users = nullptr);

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
asio::awaitable<Error> doAuth(ClientConn& conn, ClientReader& reader,
                              const std::string& token, Duration limit);

}  // namespace corvane
