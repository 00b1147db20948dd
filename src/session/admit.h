// The part of a session before it has an engine: its place in the bridge's books (session
// number, registry entry, the "connection start" and "connection end" lines, the close) and
// its admission (the AUTH line, judged against the single token and the users file). Both
// live in the session task on the io thread; SessionBooks borrows the connection and the
// state, which outlive it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/users.h"
#include "io/client_conn.h"
#include "io/net.h"
#include "session/forward.h"
#include "session/life.h"
#include "session/pool.h"
#include "state/server_state.h"

namespace corvane {

// What one session holds in the bridge's books. The destructor settles it all on every way
// out, an exception included: it unregisters, logs "connection end" (and "connection start"
// first if that never came) and closes the connection.
class SessionBooks {
 public:
  // `deferStart`: the "connection start" line waits for admitted(), so that it can name the
  // user (with a users file); otherwise it is logged at once.
  // `ends` are the connection's addresses as the accept took them.
  SessionBooks(ClientConn& conn, ConnEnds ends, ServerState& state, const Pool& pool,
               bool deferStart);
  SessionBooks(const SessionBooks&) = delete;
  SessionBooks& operator=(const SessionBooks&) = delete;
  ~SessionBooks();

  // The AUTH line has been judged: `user` is the client's user, empty for a refused client
  // or without a users file. Logs a deferred "connection start", and counts the session for
  // the user.
  void admitted(const std::string& user);
  // The engine a client of a pool of several got: the registry lists the session under it
  // from now on (before, under the pool's first engine), and "connection end" names it
  // (before, the log names the pool).
  void servedBy(const EngineSpec& engine);

  const std::string& user() const { return user_; }

  ClientConn& conn;
  const ConnEnds ends;
  const std::string& remote;
  const std::string& local;
  const std::int64_t id;
  const std::int64_t acceptNS;  // nowNS() when the session began
  // The session's phase and, once it has ended, why: "connection end" names the reason.
  SessionLife life;

 private:
  void logStart();
  // " user=NAME", or nothing without a user.
  std::string userField() const;

  ServerState& state_;
  SessionInfo info_;
  std::string logName_;  // the engine's name, or the pool's until it has one
  std::string user_;
  bool started_ = false;
  std::optional<CountedUser> countedUser_;
};

// Who the client is, once admitted.
struct Admission {
  std::string user;            // the user's name with a users file; empty otherwise
  std::vector<bool> eligible;  // for each engine of the pool, whether the client may use it
};

// Reads the AUTH line within `limit` (at most kAuthLineLimit bytes, line feed included);
// bytes behind it stay in `reader`.
asio::awaitable<Result<std::string>> readAuthLine(ClientConn& conn, ClientReader& reader,
                                                  Duration limit);

// The user whose token `line` (as read) carries after "AUTH ", or none: with `singleToken`
// not empty, that token is the user "token" (kSingleTokenUser), who may use every engine. Every
// user's digest is compared, each in constant time, whichever matches. `tokenUser` is the
// entry that stands for the single token.
const UserEntry* findUser(const UserTable& users, std::string_view line,
                          std::string_view singleToken, const UserEntry& tokenUser);

// Admits the client of `books` to `pool`: at once when neither a token nor a users file is
// set; otherwise by its AUTH line, within cfg.authWait. Logs "auth success" or "auth failed",
// counts a refusal on the pool's first engine and answers it with "unauthorized". Nothing for
// a refused client, whose session then ends. `users` (none: no users file) must outlive the
// call.
asio::awaitable<std::optional<Admission>> admitClient(SessionBooks& books, ClientReader& reader,
                                                      Pool& pool, const Config& cfg,
                                                      const UserTable* users);

}  // namespace corvane
