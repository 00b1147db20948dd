#include "mgmt/management.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <cctype>
#include <iterator>

#include "base/address.h"
#include "base/log.h"
#include "base/text.h"
#include "config/identity.h"
#include "io/async.h"
#include "io/net.h"
#include "mgmt/service_listener.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

MgmtCommand parseMgmtCommand(std::string_view received, std::string& text) {
  text = toLower(trim(received));
  if (text.size() >= 4 && text.compare(0, 4, "scan") == 0) return MgmtCommand::kScan;
  if (text == "query") return MgmtCommand::kQuery;
  return MgmtCommand::kUnknown;
}

std::string queryHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "UNKNOWN_SERVER";
  std::string name(buf);
  if (isBlank(name)) return "UNKNOWN_SERVER";
  return name;
}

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

std::string queryOsArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux X86-64";
  return osArchLabel(u.sysname, u.machine);
}

std::string buildQueryReply(std::string_view hostName, std::string_view osArch,
                            const std::vector<EngineSpec>& engines,
                            const std::vector<SessionInfo>& sessions) {
  // One buffer, reserved for the whole reply: a user line is about 100 bytes.
  std::string out;
  out.reserve(160 + engines.size() * 200 + sessions.size() * 112);
  auto to = std::back_inserter(out);
  fmt::format_to(to, "\n===== Engine Table Entries from Server ({}) OS-ARCH ({})  =====\n",
                 hostName, osArch);
  bool first = true;
  for (const EngineSpec& e : engines) {
    if (!first) out.push_back('\n');
    first = false;
    fmt::format_to(to, "Engine({}) TCP Port({})\n   Executable On Server({})\n", e.name, e.port,
                   e.execPathLabel);
    out += "   Connected Users:\n";
    for (const SessionInfo& s : sessions) {
      if (s.engineName != e.name || s.enginePort != e.port) continue;
      fmt::format_to(to, "      * Client IP[{}] Socket({}) Server IP[{}] Engine Instance({})\n",
                     hostFromAddr(s.remote), s.id, hostFromAddr(s.local), s.engineInst);
    }
  }
  out += "================================<<<querydone\n\n";
  return out;
}

std::shared_ptr<const std::string> QueryReplyCache::reply(ServerState& state,
                                                          const std::vector<EngineSpec>& engines) {
  std::string host = queryHostName();
  std::string osArch = queryOsArch();
  if (!bytes_ || version_ != state.registryVersion || host != host_ || osArch != osArch_) {
    bytes_ = std::make_shared<const std::string>(
        buildQueryReply(host, osArch, engines, snapshotSessions(state)));
    version_ = state.registryVersion;
    host_ = std::move(host);
    osArch_ = std::move(osArch);
  }
  return bytes_;
}

asio::awaitable<void> serveScan(tcp::socket& conn, const Config& cfg,
                                const std::vector<EngineSpec>& engines) {
  const std::string host = advertiseHostFor(cfg, localText(conn));
  for (const EngineSpec& e : engines) {
    std::string line = engineIdentity(host, e) + "\n";
    // Write errors are ignored: the remaining lines are still attempted.
    co_await asio::async_write(conn, asio::buffer(line), kTupleAwaitable);
  }
  co_await asio::async_write(conn, asio::buffer(std::string_view("scanisdone\n")),
                             kTupleAwaitable);
}

asio::awaitable<void> serveQuery(tcp::socket& conn, ServerState& state,
                                 const std::vector<EngineSpec>& engines,
                                 QueryReplyCache& queries) {
  // The connection holds the shared bytes until they are written; a registry change
  // meanwhile builds a new reply and leaves these alone.
  std::shared_ptr<const std::string> reply = queries.reply(state, engines);
  co_await asio::async_write(conn, asio::buffer(*reply), kTupleAwaitable);
}

asio::awaitable<void> handleManagementConn(tcp::socket conn, Config cfg, ServerState& state,
                                           const std::vector<EngineSpec>& engines,
                                           std::shared_ptr<QueryReplyCache> queries) {
  const std::string remote = remoteText(conn);
  char buf[kMgmtReadBuffer];
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_after(cfg.mgmtReadWait);
  auto got = co_await (conn.async_read_some(asio::buffer(buf), kTupleAwaitable) ||
                       deadline.async_wait(kTupleAwaitable));
  std::error_code ec;
  if (got.index() == 1) {
    logf("management read failed remote={} err={}", remote,
         Error::wrap("read tcp " + localText(conn) + "->" + remote, errTimeout()));
    conn.close(ec);
    co_return;
  }
  auto [rerr, n] = std::get<0>(got);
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
  std::string cmd;
  switch (parseMgmtCommand(std::string_view(buf, n), cmd)) {
    case MgmtCommand::kScan:
      ++state.mgmtRequests.scan;
      co_await serveScan(conn, cfg, engines);
      logf("management scan served remote={}", remote);
      break;
    case MgmtCommand::kQuery:
      ++state.mgmtRequests.query;
      co_await serveQuery(conn, state, engines, *queries);
      logf("management query served remote={}", remote);
      break;
    case MgmtCommand::kUnknown:
      ++state.mgmtRequests.other;
      co_await asio::async_write(conn, asio::buffer(std::string_view("unsupported\n")),
                                 kTupleAwaitable);
      logf("management unknown command remote={} cmd={}", remote, quote(cmd));
      break;
  }
  conn.shutdown(tcp::socket::shutdown_both, ec);
  conn.close(ec);
}

asio::awaitable<void> runManagementListener(Config cfg, ServerState& state,
                                            const std::vector<EngineSpec>& engines,
                                            unsigned short* boundPort) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor ln(ex);
  if (!openServiceListener("management", cfg.mgmtListen, ln, boundPort)) co_return;
  auto queries = std::make_shared<QueryReplyCache>();
  AcceptLog acceptLog;
  for (;;) {
    tcp::socket conn(ex);
    Error err = co_await acceptTcp(ln, conn);
    if (err) {
      if (acceptLog.shouldLog(err)) logf("management accept error: {}", err);
      co_await pauseAfterAcceptError(err);
      continue;
    }
    if (acceptLog.resumed()) logf("management accepting again");
    spawnTask(ex, "management connection",
              handleManagementConn(std::move(conn), cfg, state, engines, queries));
  }
}

}  // namespace corvane
