/*
 * Serves the management port. Each accepted connection gets a single read, bounded by a shared
 * deadline list, and its bytes are matched to scan, query or an unknown command. The command is
 * answered, counted in state.mgmtRequests, logged through a batched log and the connection is
 * closed. Scan writes one identity line per engine and a closing scanisdone line. Query writes a
 * report of every engine with its connected sessions, taken from a cache that is rebuilt when the
 * registry version or the machine names change. runManagementListener creates the cache, the
 * deadline list and the log once, starts the task that runs the deadlines, and hands shared
 * pointers to all three to every connection's task.
 */
#include "mgmt/management.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cctype>
#include <iterator>
#include <utility>

#include "base/address.h"
#include "base/log.h"
#include "base/text.h"
#include "config/identity.h"
#include "io/async.h"
#include "io/net.h"
#include "mgmt/service_listener.h"

namespace corvane {

using asio::ip::tcp;

// Lower-casing first makes the match case-blind. Scan is matched as a prefix, so "scan" and
// "scanner" both give kScan, while query must be the whole trimmed text. `text` keeps the trimmed,
// lowered bytes even for an unknown command, for the log.
MgmtCommand parseMgmtCommand(std::string_view received, std::string& text) {
  text = toLower(trim(received));
  if (text.size() >= 4 && text.compare(0, 4, "scan") == 0) return MgmtCommand::kScan;
  if (text == "query") return MgmtCommand::kQuery;
  return MgmtCommand::kUnknown;
}

// The result views into `text`, so it is valid only as long as that string is. For "auth abc" it
// is "auth", and for blank input it is empty.
std::string_view commandWord(std::string_view text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' &&
         text[end] != '\n') {
    ++end;
  }
  return text.substr(0, end);
}

namespace {

// The host name as the platform gives it ("UNKNOWN_SERVER" when it gives none or a blank one).
std::string hostNameOr(const char* name, bool ok) {
  // `ok` is false when the platform call failed, and then `name` is not read at all.
  if (!ok) return "UNKNOWN_SERVER";
  std::string out(name);
  if (isBlank(out)) return "UNKNOWN_SERVER";
  return out;
}

}  // namespace

std::string queryHostName() {
  // The buffer is zero-filled and passed as one byte short of its size, so it stays NUL-terminated
  // even when a long name is cut off.
  char buf[256] = {};
  return hostNameOr(buf, ::gethostname(buf, sizeof buf - 1) == 0);
}

// For "x86_64" the result is "X86-64", for "aarch64" or "arm64" it is "ARM64", and any other
// machine is upper-cased with underscores turned to hyphens.
std::string osArchLabel(std::string_view sysname, std::string_view machine) {
  std::string arch;
  if (machine == "aarch64" || machine == "arm64") {
    arch = "ARM64";
  } else {
    for (char c : machine) {
      arch.push_back(c == '_' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return fmt::format("{} {}", sysname, arch);
}

std::string queryOsArch() { return queryMachineNames().osArch; }

MachineNames queryMachineNames() {
  // One uname gives both: the host name is its node name.
  struct utsname u {};
  // When uname fails, the host name comes from gethostname instead and the label falls back to the
  // fixed "Linux X86-64".
  if (::uname(&u) != 0) return MachineNames{queryHostName(), "Linux X86-64"};
  // A blank node name still becomes UNKNOWN_SERVER through hostNameOr.
  return MachineNames{hostNameOr(u.nodename, true), osArchLabel(u.sysname, u.machine)};
}

std::string buildQueryReply(std::string_view hostName, std::string_view osArch,
                            const std::vector<EngineSpec>& engines,
                            const std::vector<SessionInfo>& sessions) {
  // One buffer, reserved for the whole reply: a user line is about 100 bytes.
  std::string out;
  // The reserve is a hint only: two engines and three sessions reserve 160 + 400 + 336 = 896
  // bytes, and a longer reply simply grows.
  out.reserve(160 + engines.size() * 200 + sessions.size() * 112);
  auto to = std::back_inserter(out);
  fmt::format_to(to, "\n===== Engine Table Entries from Server ({}) OS-ARCH ({})  =====\n",
                 hostName, osArch);
  bool first = true;
  for (const EngineSpec& e : engines) {
    // A blank line separates engine blocks, with none before the first.
    if (!first) out.push_back('\n');
    first = false;
    fmt::format_to(to, "Engine({}) TCP Port({})\n   Executable On Server({})\n", e.name, e.port,
                   e.execPathLabel);
    out += "   Connected Users:\n";
    for (const SessionInfo& s : sessions) {
      // Every engine walks the whole session list and keeps the sessions that match both its name
      // and its port. The cost is engines times sessions, and a session that matches no engine is
      // not shown.
      if (s.engineName != e.name || s.enginePort != e.port) continue;
      fmt::format_to(to, "      * Client IP[{}] Socket({}) Server IP[{}] Engine Instance({})\n",
                     hostFromAddr(s.remote), s.id, hostFromAddr(s.local), s.engineInst);
    }
  }
  // The trailer line marks the end of the reply for the reading tool.
  out += "================================<<<querydone\n\n";
  return out;
}

std::shared_ptr<const std::string> QueryReplyCache::reply(ServerState& state,
                                                          const std::vector<EngineSpec>& engines) {
  // Names are asked of the platform on every call, so a host rename is seen at the next query even
  // when the registry is unchanged.
  MachineNames names = queryMachineNames();
  // The null check covers the first call, when version_ is still 0 and could equal the registry's
  // version. A rebuild puts a new string in bytes_, and connections still writing the old one keep
  // it alive through their own pointers.
  if (!bytes_ || version_ != state.registryVersion || names.host != host_ ||
      names.osArch != osArch_) {
    bytes_ = std::make_shared<const std::string>(
        buildQueryReply(names.host, names.osArch, engines, snapshotSessions(state)));
    version_ = state.registryVersion;
    host_ = std::move(names.host);
    osArch_ = std::move(names.osArch);
  }
  return bytes_;
}

asio::awaitable<void> serveScan(tcp::socket& conn, const Config& cfg,
                                const std::vector<EngineSpec>& engines) {
  // The advertised host depends on the local address this client reached, and that one host text
  // serves every line of the reply.
  const std::string host = advertiseHostFor(cfg, localText(conn));
  for (const EngineSpec& e : engines) {
    std::string line = engineIdentity(host, e) + "\n";
    // Write errors are ignored: the remaining lines are still attempted.
    co_await sendAll(conn, asio::buffer(line));
  }
  // The marker is sent after the engine lines, and also when the table is empty.
  co_await sendAll(conn, asio::buffer(std::string_view("scanisdone\n")));
}

asio::awaitable<void> serveQuery(tcp::socket& conn, ServerState& state,
                                 const std::vector<EngineSpec>& engines,
                                 QueryReplyCache& queries) {
  // The connection holds the shared bytes until they are written; a registry change
  // meanwhile builds a new reply and leaves these alone.
  std::shared_ptr<const std::string> reply = queries.reply(state, engines);
  co_await sendAll(conn, asio::buffer(*reply));
}

// Only the move from empty to non-empty wakes run(), which waits on added_ only when the list is
// empty. Otherwise run() sleeps until the front's deadline, and a new entry with the same wait
// falls in behind it. The entry keeps `this`, so a Watch must stay where it is until stop().
ReadDeadlines::Watch::Watch(ReadDeadlines& list, tcp::socket& conn, Duration wait) : list_(list) {
  if (list.entries_.empty()) list.added_.notify();
  list.entries_.push_back(Entry{std::chrono::steady_clock::now() + wait, &conn, this});
}

void ReadDeadlines::Watch::stop() {
  // exchange makes stop() do its work once. A second call, or the destructor after a timeout when
  // run() has already removed the entry and cleared listed_, returns without searching.
  if (!std::exchange(listed_, false)) return;
  // Most reads end in arrival order: the entry is near the front.
  for (auto it = list_.entries_.begin(); it != list_.entries_.end(); ++it) {
    if (it->watch == this) {
      list_.entries_.erase(it);
      return;
    }
  }
}

asio::awaitable<void> ReadDeadlines::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The generation is taken before the emptiness check, so the wait below is for additions after
    // this point.
    const unsigned long long seen = added_.generation();
    if (entries_.empty()) {
      if (!co_await added_.waitAfter(seen)) co_return;  // cancelled
      continue;
    }
    // Armed for the first deadline; a first entry that leaves early costs one look too soon.
    timer.expires_at(entries_.front().at);
    auto [ec] = co_await timer.async_wait(kTupleAwaitable);
    // An error, cancellation included, ends the task, and the entries still listed are left
    // uncancelled.
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    // The list is in deadline order, so all expired entries sit at the front and the loop stops at
    // the first one still pending.
    while (!entries_.empty() && entries_.front().at <= now) {
      Entry e = entries_.front();
      entries_.pop_front();
      // listed_ is cleared so the Watch's own stop() does not search for the entry just removed.
      // The cancel makes the pending read finish with operation_aborted.
      e.watch->listed_ = false;
      e.watch->timedOut_ = true;
      std::error_code ignored;
      e.conn->cancel(ignored);
    }
  }
}

void ServedLog::add(std::string message) {
  if (pending_.empty()) {
    // Only the first message of a turn posts the flush, and later ones in the same turn join the
    // batch. The posted handler holds a shared pointer, so the log lives until it has run.
    asio::post(ex_, [self = shared_from_this()] { self->flush(); });
  }
  pending_.push_back(std::move(message));
}

void ServedLog::flush() {
  logLines(pending_);
  // Clearing the batch makes the next add post a new flush.
  pending_.clear();
}

asio::awaitable<void> handleManagementConn(tcp::socket conn, std::string remote, const Config& cfg,
                                           ServerState& state,
                                           const std::vector<EngineSpec>& engines,
                                           std::shared_ptr<QueryReplyCache> queries,
                                           std::shared_ptr<ReadDeadlines> deadlines,
                                           std::shared_ptr<ServedLog> served) {
  // This is a single read of at most this many bytes. Only what it returns is parsed, so a command
  // that arrives in several pieces is seen only as its first piece.
  char buf[kMgmtReadBuffer];
  // The watch is listed before the read starts and stopped right after it returns, so the deadline
  // task can cancel only this read and never the reply's writes.
  ReadDeadlines::Watch watch(*deadlines, conn, cfg.mgmtReadWait);
  auto [rerr, n] = co_await conn.async_read_some(asio::buffer(buf), kTupleAwaitable);
  watch.stop();
  std::error_code ec;
  // A read that ended with its bytes in the very turn the deadline passed is served.
  if (watch.timedOut() && rerr == asio::error::operation_aborted) {
    logf("management read failed remote={} err={}", remote,
         Error::wrap("read tcp " + localText(conn) + "->" + remote, errTimeout()));
    conn.close(ec);
    co_return;
  }
  // A peer that closes without sending anything is closed quietly, with no log line.
  if (rerr == asio::error::eof) {
    conn.close(ec);
    co_return;
  }
  if (rerr) {
    logf("management read failed remote={} err={}", remote,
         Error::fromCode(rerr, "read tcp " + localText(conn) + "->" + remote));
    conn.close(ec);
    co_return;
  }
  // cmd outlives the log line below, whose commandWord view points into it.
  std::string cmd;
  switch (parseMgmtCommand(std::string_view(buf, n), cmd)) {
    case MgmtCommand::kScan:
      // Each counter is raised before the reply is written, so a request whose reply fails still
      // counts.
      ++state.mgmtRequests.scan;
      co_await serveScan(conn, cfg, engines);
      // The line is logged only once the reply's writes have finished, through the batch that is
      // written at the end of the io turn.
      served->add(fmt::format("management scan served remote={}", remote));
      break;
    case MgmtCommand::kQuery:
      ++state.mgmtRequests.query;
      co_await serveQuery(conn, state, engines, *queries);
      served->add(fmt::format("management query served remote={}", remote));
      break;
    case MgmtCommand::kUnknown:
      ++state.mgmtRequests.other;
      co_await sendAll(conn, asio::buffer(std::string_view("unsupported\n")));
      // The first word only: a client that sends "AUTH <token>" here by mistake must not
      // leave the token in the log.
      served->add(fmt::format("management unknown command remote={} cmd={}", remote,
                              quote(commandWord(cmd))));
      break;
  }
  // The close sends the end of the reply behind its last bytes.
  conn.close(ec);
}

asio::awaitable<void> runManagementListener(const Config& cfg, ServerState& state,
                                            const std::vector<EngineSpec>& engines,
                                            unsigned short* boundPort) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor ln(ex);
  // Failure ends the listener here, and the daemon goes on without the service.
  if (!openServiceListener("management", cfg.mgmtListen, ln, boundPort)) co_return;
  // One cache, one deadline list and one log serve all connections of this listener. They are
  // shared by pointer, so each lives as long as the last task that uses it.
  auto queries = std::make_shared<QueryReplyCache>();
  auto deadlines = std::make_shared<ReadDeadlines>(ex);
  auto served = std::make_shared<ServedLog>(ex);
  // The lambda takes the pointer as a parameter, not a capture. The parameter is copied into the
  // coroutine frame, while a capture would live in the lambda object, a temporary that is gone at
  // the end of this statement.
  spawnTask(ex, "management read deadlines",
            [](std::shared_ptr<ReadDeadlines> d) -> asio::awaitable<void> { co_await d->run(); }(
                deadlines));
  AcceptLog acceptLog;
  for (;;) {
    tcp::socket conn(ex);
    tcp::endpoint peer;
    Error err = co_await acceptTcp(ln, conn, peer);
    if (err) {
      if (acceptLog.shouldLog(err)) logf("management accept error: {}", err);
      co_await pauseAfterAcceptError(err);
      continue;
    }
    if (acceptLog.resumed()) logf("management accepting again");
    // The peer's address is turned into text here, at the accept, and each connection gets its own
    // copies of the shared pointers.
    spawnTask(ex, "management connection",
              handleManagementConn(std::move(conn), formatEndpoint(peer), cfg, state, engines,
                                   queries, deadlines, served));
  }
}

}  // namespace corvane
