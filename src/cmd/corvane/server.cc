#include "cmd/corvane/server.h"

#include <signal.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <map>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "io/async.h"
#include "io/blocking.h"
#include "io/fd_reserve.h"
#include "io/net.h"
#include "mgmt/management.h"
#include "mgmt/metrics_http.h"
#include "process/process.h"
#include "config/engine_options.h"
#include "engine/option_policy.h"
#include "session/session.h"

namespace corvane {

using asio::ip::tcp;

namespace {

// Descriptors held back per engine: a start takes seven at its peak and keeps four.
constexpr std::size_t kReservePerEngine = 8;

// A session task that holds its place in the count of active sessions until it ends, and then
// tells `crowd` how many are left.
asio::awaitable<void> countedSession(ActiveSession, asio::awaitable<void> session,
                                     CrowdMemory& crowd, const ServerState& state) {
  struct Ended {
    CrowdMemory& crowd;
    const ServerState& state;
    // Before the ActiveSession, a parameter, stops counting this one.
    ~Ended() { crowd.closed(state.activeSessions - 1); }
  } ended{crowd, state};
  co_await std::move(session);
}

TlsFiles tlsFiles(const Config& cfg) { return TlsFiles{cfg.tlsCert, cfg.tlsKey, cfg.tlsClientCa}; }

void logTlsLoaded(const Config& cfg, const TlsServerContext& loaded) {
  logf("tls certificate loaded cert={} key={} client_ca={} subject={} expires={} pin={}",
       cfg.tlsCert, cfg.tlsKey, cfg.tlsClientCa.empty() ? "none" : cfg.tlsClientCa,
       quote(loaded.subject), loaded.expires, loaded.pin);
}

asio::awaitable<void> reloadTls(Server& srv) {
  // Named first: g++ 12 mishandles a closure temporary inside a co_await expression.
  auto load = [files = tlsFiles(srv.cfg)] { return loadTlsContext(files); };
  Result<TlsServerContext> loaded = co_await runBlocking(std::move(load));
  if (!loaded.ok()) {
    logf("tls reload failed, keeping the loaded certificate err={}", loaded.err);
    co_return;
  }
  srv.tls = std::move(loaded.value.ctx);
  logTlsLoaded(srv.cfg, loaded.value);
}

// What a users file is checked against: the engines' names, and whether the single token
// takes the name "token".
UsersCheck usersCheck(const Server& srv) {
  UsersCheck check;
  for (const EngineSpec& e : srv.engines) check.engineNames.push_back(e.name);
  check.singleToken = !srv.cfg.authToken.empty();
  return check;
}

// Puts a loaded users file in place for the connections accepted from now on, and gives
// every user a line in the metrics, at zero until their first session.
void installUsers(Server& srv, UserTable table) {
  for (const UserEntry& u : table.users) srv.state.users.try_emplace(u.name);
  if (!srv.cfg.authToken.empty()) srv.state.users.try_emplace(std::string(kSingleTokenUser));
  logf("users loaded file={} users={}", srv.cfg.usersFile, table.users.size());
  srv.users = std::make_shared<const UserTable>(std::move(table));
}

asio::awaitable<void> reloadUsers(Server& srv) {
  auto load = [path = srv.cfg.usersFile, check = usersCheck(srv)] {
    return loadUsers(path, check);
  };
  Result<UserTable> loaded = co_await runBlocking(std::move(load));
  if (!loaded.ok()) {
    logf("users reload failed, keeping the loaded users err={}", loaded.err);
    co_return;
  }
  installUsers(srv, std::move(loaded.value));
}

std::vector<std::string> engineNames(const Server& srv) {
  std::vector<std::string> names;
  for (const EngineSpec& e : srv.engines) names.push_back(e.name);
  return names;
}

// Gives every engine its rules from a loaded options file; each process takes them up at its
// next handshake, so a change applies from the next session on.
void installEngineOptions(Server& srv, const EngineOptionsFile& file) {
  for (auto& rt : srv.runtimes) {
    rt->policy = std::make_shared<const OptionPolicy>(file.rulesFor(rt->spec->name));
  }
  logf("engine options loaded file={} engines={}", file.path, file.engines.size());
}

asio::awaitable<void> reloadEngineOptions(Server& srv) {
  auto load = [path = srv.cfg.engineOptionsFile, names = engineNames(srv)] {
    return loadEngineOptions(path, names);
  };
  Result<EngineOptionsFile> loaded = co_await runBlocking(std::move(load));
  if (!loaded.ok()) {
    logf("engine options reload failed, keeping the loaded options err={}", loaded.err);
    co_return;
  }
  installEngineOptions(srv, loaded.value);
}

// What start-up says of admission: the truth for the token, the users file, or neither.
std::string admissionText(const Server& srv) {
  if (srv.users) {
    if (srv.users->users.empty() && srv.cfg.authToken.empty()) {
      return "the users file names no user: every client is refused";
    }
    return "clients must authenticate on every engine port (users file)";
  }
  return srv.cfg.authToken.empty() ? "no token set: every client that reaches an engine port is served"
                                   : "clients must authenticate on every engine port";
}

// The engines of each port, in table order of their first line: with pools, the lines that
// share a listen address; without, one engine each.
std::vector<std::vector<std::size_t>> groupByPort(const Server& srv) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::pair<std::string, bool>, std::size_t> seen;
  for (std::size_t i = 0; i < srv.engines.size(); ++i) {
    const EngineSpec& e = srv.engines[i];
    if (srv.cfg.pools) {
      auto [at, fresh] = seen.try_emplace({e.listenAddr, e.everyAddress}, groups.size());
      if (!fresh) {
        groups[at->second].push_back(i);
        continue;
      }
    }
    groups.push_back({i});
  }
  return groups;
}

}  // namespace

asio::awaitable<void> runUCIAcceptLoop(tcp::acceptor ln, const Config& cfg, ServerState& state,
                                       Pool& pool, const std::shared_ptr<asio::ssl::context>& tls,
                                       const std::shared_ptr<const UserTable>& users,
                                       CrowdMemory& crowd) {
  const EngineSpec& engine = *pool.home().spec;
  auto ex = co_await asio::this_coro::executor;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  AcceptLog acceptLog;
  for (;;) {
    tcp::socket conn(ex);
    ConnEnds ends;
    Error err = co_await acceptTcp(ln, conn, &ends);
    if (err) {
      if (acceptLog.shouldLog(err)) {
        logf("accept error engine={} addr={} err={}", pool.label(), engine.listenAddr, err);
      }
      co_await pauseAfterAcceptError(err);
      continue;
    }
    if (acceptLog.resumed()) {
      logf("accepting again engine={} addr={}", pool.label(), engine.listenAddr);
    }
    // A client machine that vanishes without a word would hold the engine for ever:
    // keepalive probes turn such a peer into a read error within about a minute. Probes are
    // sent only while nothing is in flight, so a client that vanishes in the middle of an
    // analysis gets the same budget as a limit on unacknowledged output.
    if (cfg.keepaliveIdle > Duration::zero()) {
      setKeepalive(conn, duration_cast<seconds>(cfg.keepaliveIdle),
                   duration_cast<seconds>(cfg.keepaliveInterval), cfg.keepaliveCount);
      setUserTimeout(conn, std::chrono::duration_cast<std::chrono::milliseconds>(
                               cfg.keepaliveIdle + cfg.keepaliveInterval * cfg.keepaliveCount));
    }
    ActiveSession active(state);
    crowd.opened(state.activeSessions, ex);
    spawnTask(
        ex, "client session",
        countedSession(std::move(active),
                       handleConn(std::move(conn), std::move(ends), cfg, state, pool, tls, users),
                       crowd, state));
  }
}

void logDescriptorLimit(const DescriptorLimit& limit) {
  auto text = [](rlim_t n) {
    return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n);
  };
  if (limit.err) {
    logf("descriptor limit soft={} hard={} (not raised: {})", text(limit.soft), text(limit.hard),
         limit.err);
  } else if (limit.soft != limit.before) {
    logf("descriptor limit soft={} hard={} (raised from {})", text(limit.soft), text(limit.hard),
         text(limit.before));
  } else {
    logf("descriptor limit soft={} hard={}", text(limit.soft), text(limit.hard));
  }
}

std::optional<Duration> idleBeyond(const ServerState& state, Duration timeout) {
  if (state.activeSessions > 0) return std::nullopt;
  std::int64_t last = state.lastActivityNS;
  if (last == 0) return std::nullopt;
  Duration idle(nowNS() - last);
  if (idle < timeout) return std::nullopt;
  return idle;
}

asio::awaitable<void> monitorIdleExit(Duration timeout, Duration tick, ServerState& state) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += tick;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(kTupleAwaitable);
    if (ec) co_return;
    std::optional<Duration> idle = idleBeyond(state, timeout);
    if (!idle) continue;
    logf("no active sessions for {} (threshold {}), exiting bridge",
         formatDuration(roundToSecond(*idle)), formatDuration(timeout));
    ::_exit(0);
  }
}

std::unique_ptr<asio::signal_set> catchHangup(const asio::any_io_executor& ex) {
  auto hangup = std::make_unique<asio::signal_set>(ex, SIGHUP);
  // Asio installs its handler without SA_RESTART; a hang-up must not make a blocking call
  // on another thread (the blocking pool's) fail with EINTR.
  struct sigaction sa {};
  if (::sigaction(SIGHUP, nullptr, &sa) == 0) {
    sa.sa_flags |= SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
  }
  return hangup;
}

asio::awaitable<void> reloadOnHangup(std::unique_ptr<asio::signal_set> hangup, Server& srv) {
  for (;;) {
    auto [ec, signo] = co_await hangup->async_wait(kTupleAwaitable);
    if (ec) co_return;
    (void)signo;
    if (!srv.cfg.tlsCert.empty()) co_await reloadTls(srv);
    if (!srv.cfg.usersFile.empty()) co_await reloadUsers(srv);
    if (!srv.cfg.engineOptionsFile.empty()) co_await reloadEngineOptions(srv);
  }
}

Error startServer(asio::io_context& io, Server& srv) {
  auto ex = io.get_executor();
  // Before anything else starts: a TLS setting that cannot be used ends the start-up. The
  // files are read here, before the io_context runs.
  if (!srv.cfg.tlsCert.empty()) {
    Result<TlsServerContext> loaded = loadTlsContext(tlsFiles(srv.cfg));
    if (!loaded.ok()) return loaded.err;
    srv.tls = std::move(loaded.value.ctx);
    logTlsLoaded(srv.cfg, loaded.value);
  }
  // So is a users file, whose error names its line.
  if (!srv.cfg.usersFile.empty()) {
    Result<UserTable> loaded = loadUsers(srv.cfg.usersFile, usersCheck(srv));
    if (!loaded.ok()) return loaded.err;
    installUsers(srv, std::move(loaded.value));
  }
  // And an engine options file, whose error names its line and key.
  std::optional<EngineOptionsFile> engineOptions;
  if (!srv.cfg.engineOptionsFile.empty()) {
    Result<EngineOptionsFile> loaded = loadEngineOptions(srv.cfg.engineOptionsFile, engineNames(srv));
    if (!loaded.ok()) return loaded.err;
    engineOptions = std::move(loaded.value);
  }
  if (!srv.cfg.tlsCert.empty() || !srv.cfg.usersFile.empty() ||
      !srv.cfg.engineOptionsFile.empty()) {
    // The handler is in place before start-up returns: a hang-up from then on reloads.
    spawnTask(ex, "reload on hangup", reloadOnHangup(catchHangup(ex), srv));
  }
  // Room for every engine to start at once, and for the blocking pool's file reads.
  descriptorReserve().setSize(kReservePerEngine * (srv.engines.size() + 1));
  logf("{}", admissionText(srv));
  srv.state.lastActivityNS = nowNS();
  for (const EngineSpec& e : srv.engines) {
    auto rt = std::make_unique<EngineRuntime>(ex, &e, srv.cfg);
    if (srv.cfg.engineIdleWait > Duration::zero()) {
      spawnTask(ex, "engine idle monitor", rt->monitorIdle());
    }
    srv.runtimes.push_back(std::move(rt));
  }
  if (engineOptions) installEngineOptions(srv, *engineOptions);
  if (srv.cfg.idleExitWait > Duration::zero()) {
    logf("idle auto-exit enabled timeout={}", formatDuration(srv.cfg.idleExitWait));
    spawnTask(ex, "bridge idle monitor",
              monitorIdleExit(srv.cfg.idleExitWait, srv.cfg.idleExitTick, srv.state));
  }
  if (!trim(srv.cfg.mgmtListen).empty()) {
    spawnTask(ex, "management listener",
              runManagementListener(srv.cfg, srv.state, srv.engines, &srv.mgmtPort));
  }
  if (!trim(srv.cfg.metricsListen).empty()) {
    std::vector<EngineSeries> series;
    for (const auto& rt : srv.runtimes) series.push_back({rt->spec->name, &rt->metrics});
    spawnTask(ex, "metrics listener",
              runMetricsListener(srv.cfg, srv.state, std::move(series), &srv.metricsPort));
  }
  srv.boundPorts.assign(srv.engines.size(), 0);
  for (const std::vector<std::size_t>& group : groupByPort(srv)) {
    std::vector<EngineRuntime*> members;
    for (std::size_t i : group) members.push_back(srv.runtimes[i].get());
    Pool& pool = *srv.pools.emplace_back(std::make_unique<Pool>(std::move(members), srv.cfg));
    const EngineSpec& e = *pool.home().spec;
    tcp::acceptor ln(ex);
    if (Error err = listenTcp(e.everyAddress ? ":" + e.port : e.listenAddr, ln)) {
      return Error::make(fmt::format("failed to listen for engine {} on {}: {}", e.name,
                                     e.listenAddr, err));
    }
    std::error_code ec;
    for (std::size_t i : group) {
      srv.boundPorts[i] = ln.local_endpoint(ec).port();
      const EngineSpec& member = srv.engines[i];
      logf("uci listener active engine={} addr={} exec={}", member.name, member.listenAddr,
           member.execPathLabel);
    }
    spawnTask(
        ex, "uci accept loop",
        runUCIAcceptLoop(std::move(ln), srv.cfg, srv.state, pool, srv.tls, srv.users, srv.crowd));
  }
  // Once every listener is open. The preload takes each engine's lock here, before any
  // session can: a client that comes meanwhile waits for it and finds the engine warm.
  if (srv.cfg.preload) {
    for (auto& rt : srv.runtimes) {
      spawnTask(ex, "engine preload", rt->preload(AsyncMutex::Ticket(rt->sessionMu)));
    }
  }
  return {};
}

}  // namespace corvane
