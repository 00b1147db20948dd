#include "session/admit.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>

#include "base/log.h"
#include "base/text.h"
#include "io/net.h"
#include "session/session.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

SessionBooks::SessionBooks(ClientConn& conn, ConnEnds connEnds, ServerState& state,
                           const Pool& pool, bool deferStart)
    : conn(conn),
      ends(std::move(connEnds)),
      remote(ends.remote),
      local(ends.local),
      id(++state.nextSessionID),
      acceptNS(nowNS()),
      state_(state),
      // Until it has an engine, a client of a pool is listed under the pool's first engine
      // (the management query lists sessions by engine) and logged under the pool's name.
      info_{id,
            remote,
            local,
            pool.home().spec->name,
            pool.home().spec->port,
            fmt::format("session-{}", id),
            std::chrono::system_clock::now()},
      logName_(pool.label()) {
  registerSession(state, info_);
  if (!deferStart) logStart();
}

SessionBooks::~SessionBooks() {
  if (!started_) logStart();
  unregisterSession(state_, id);
  logf("connection end engine={} remote={}{} end={}", logName_, remote, userField(),
       sessionEndName(life.end()));
  conn.close();
}

void SessionBooks::logStart() {
  started_ = true;
  logf("connection start engine={} remote={}{}", logName_, remote, userField());
}

std::string SessionBooks::userField() const { return user_.empty() ? "" : " user=" + user_; }

void SessionBooks::admitted(const std::string& user) {
  user_ = user;
  if (!started_) logStart();
  if (!user.empty()) countedUser_.emplace(state_, user);
}

void SessionBooks::servedBy(const EngineSpec& engine) {
  logName_ = engine.name;
  if (info_.engineName == engine.name) return;
  info_.engineName = engine.name;
  registerSession(state_, info_);
}

asio::awaitable<Result<std::string>> readAuthLine(ClientConn& conn, ClientReader& reader,
                                                  Duration limit) {
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_after(limit);
  auto got = co_await (reader.readLine(kAuthLineLimit) || deadline.async_wait(kTupleAwaitable));
  if (got.index() == 1) {
    co_return Error::wrap("failed reading auth line", Error::wrap(reader.context(), errTimeout()));
  }
  const LineRead& line = std::get<0>(got);
  if (line.err) co_return Error::wrap("failed reading auth line", line.err);
  co_return std::string(line.line);
}

const UserEntry* findUser(const UserTable& users, std::string_view line,
                          std::string_view singleToken, const UserEntry& tokenUser) {
  std::string_view text = trim(line);
  constexpr std::string_view kAuth = "AUTH ";
  if (text.substr(0, kAuth.size()) != kAuth) return nullptr;
  const Sha256 digest = sha256(text.substr(kAuth.size()));
  const std::string_view given(reinterpret_cast<const char*>(digest.data()), digest.size());
  const UserEntry* found = nullptr;
  // No early end: how far down the file a token's user is does not show in the time.
  for (const UserEntry& user : users.users) {
    const std::string_view expected(reinterpret_cast<const char*>(user.tokenHash.data()),
                                    user.tokenHash.size());
    if (constantTimeEquals(given, expected)) found = &user;
  }
  if (!singleToken.empty() && authLineMatches(line, singleToken)) found = &tokenUser;
  return found;
}

namespace {

// A TLS 1.3 client checks the bridge's certificate after the bridge's part of the handshake
// is done: one that rejects it leaves before its first byte, with an alert or without a word.
// That failure, when `authErr` (the AUTH line's) is one, for the log; none otherwise.
Error refusedAfterHandshake(const ClientConn& conn, const ClientReader& reader,
                            const Error& authErr) {
  if (!authErr || !conn.tls() || reader.received() > 0 || authErr.is(errTimeout())) return {};
  // A close with the bridge's session tickets unread arrives as a reset.
  if (authErr.is(errEOF()) || authErr.errnum() == ECONNRESET) {
    return Error::make(
        "the client left right after the handshake, without a word: it may not trust the "
        "bridge's certificate");
  }
  return authErr.cause();  // the alert it sent, as the library names it
}


// Refuses the client: logged, counted, answered; or, for a TLS client that left right after
// the handshake, logged as the TLS failure it is.
asio::awaitable<void> refuse(SessionBooks& books, const ClientReader& reader, Pool& pool,
                             const Error& err) {
  books.admitted("");
  if (Error refused = refusedAfterHandshake(books.conn, reader, err)) {
    logf("tls handshake failed engine={} remote={} err={}", pool.label(), books.remote, refused);
    co_return;
  }
  ++pool.home().metrics.authFailures;
  logf("auth failed engine={} remote={} err={}", pool.label(), books.remote, err);
  co_await books.conn.writeAll(asio::buffer("unauthorized\n", 13));
}

}  // namespace

asio::awaitable<std::optional<Admission>> admitClient(SessionBooks& books, ClientReader& reader,
                                                      Pool& pool, const Config& cfg,
                                                      const UserTable* users) {
  Admission admission{"", std::vector<bool>(pool.members().size(), true)};
  const std::string& token = cfg.authToken;
  if (!users) {
    // As without the users file: one token for everybody, or none.
    if (token.empty()) co_return admission;
    if (Error err = co_await doAuth(books.conn, reader, token, cfg.authWait)) {
      co_await refuse(books, reader, pool, err);
      co_return std::nullopt;
    }
    logf("auth success engine={} remote={}", pool.label(), books.remote);
    co_return admission;
  }
  Result<std::string> line = co_await readAuthLine(books.conn, reader, cfg.authWait);
  if (!line.ok()) {
    co_await refuse(books, reader, pool, line.err);
    co_return std::nullopt;
  }
  const UserEntry tokenUser{std::string(kSingleTokenUser), {}, std::nullopt, 0};
  const UserEntry* user = findUser(*users, line.value, token, tokenUser);
  if (!user) {
    co_await refuse(books, reader, pool, Error::make("invalid auth line"));
    co_return std::nullopt;
  }
  bool any = false;
  for (std::size_t i = 0; i < pool.members().size(); ++i) {
    admission.eligible[i] = user->mayUse(pool.members()[i]->spec->name);
    any = any || admission.eligible[i];
  }
  if (!any) {
    co_await refuse(
        books, reader, pool,
        Error::make(fmt::format("user {} may not use engine {}", user->name, pool.label())));
    co_return std::nullopt;
  }
  admission.user = user->name;
  books.admitted(user->name);
  logf("auth success engine={} remote={} user={}", pool.label(), books.remote, user->name);
  co_return admission;
}

}  // namespace corvane
