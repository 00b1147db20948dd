#include "mgmt/metrics_http.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <list>
#include <memory>
#include <optional>

#include "base/log.h"
#include "io/async.h"
#include "io/blocking.h"
#include "io/net.h"
#include "mgmt/http_request.h"
#include "mgmt/service_listener.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// Reads the request head until it ends, `deadline` expires, or kHttpHeadLimit bytes have come
// without its end. The status to answer with (the route's, or 400), or nothing when the
// connection gets no reply: the peer was too slow, or ended or broke the connection first.
asio::awaitable<std::optional<int>> readRequestStatus(tcp::socket& conn,
                                                      asio::steady_timer& deadline) {
  std::string buf(kHttpHeadLimit, '\0');
  std::size_t have = 0;
  while (have < buf.size()) {
    auto got = co_await (
        conn.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTupleAwaitable) ||
        deadline.async_wait(kTupleAwaitable));
    if (got.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return std::nullopt;
    const std::size_t seen = have;
    have += n;
    std::string_view received(buf.data(), have);
    if (std::optional<std::size_t> end = httpHeadEnd(received, seen)) {
      Result<HttpRequestHead> req = parseHttpHead(received.substr(0, *end));
      co_return req.ok() ? metricsRouteStatus(req.value) : 400;
    }
  }
  co_return 400;
}

// The connections that are still reading their request head, oldest first, so that a full
// house can make room: each is listed by its socket from its accept until its head is in (or
// it ends), and closing the oldest ends its read at once.
class HeadReaders {
 public:
  // A connection's place in the list, given up when it goes.
  class Entry {
   public:
    Entry(std::shared_ptr<HeadReaders> readers, tcp::socket& conn)
        : readers_(std::move(readers)), it_(readers_->list_.insert(readers_->list_.end(), &conn)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { readers_->list_.erase(it_); }

   private:
    std::shared_ptr<HeadReaders> readers_;
    std::list<tcp::socket*>::iterator it_;
  };

  // Closes the connection that has waited longest for its head: whether there was one.
  bool closeOldest() {
    for (tcp::socket*& conn : list_) {
      if (!conn) continue;  // closed already, its task not yet ended
      std::error_code ec;
      conn->close(ec);
      conn = nullptr;
      return true;
    }
    return false;
  }

 private:
  std::list<tcp::socket*> list_;
};

// Holds a place among the connections served at once.
class ConnSlot {
 public:
  explicit ConnSlot(std::shared_ptr<std::size_t> live) : live_(std::move(live)) { ++*live_; }
  ConnSlot(ConnSlot&& other) noexcept = default;
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() {
    if (live_) --*live_;
  }

 private:
  std::shared_ptr<std::size_t> live_;
};

// Answers a request whose head was read: `status` is the route's status (400 for a head that
// is too long or malformed), or nothing when the head did not arrive in time or the
// connection ended first, which gets no reply. The reply is written within cfg.metricsWait.
asio::awaitable<void> answerMetricsRequest(tcp::socket conn, std::optional<int> status,
                                           const Config& cfg, ServerState& state,
                                           const std::vector<EngineSeries>& engines) {
  asio::steady_timer deadline(conn.get_executor());
  std::error_code ec;
  if (!status) {
    conn.close(ec);
    co_return;
  }
  std::string reply;
  if (*status == 200) {
    // /proc is read on the blocking pool; the counters, which belong to this thread, here.
    ProcessStats process = co_await runBlocking(&readProcessStats);
    reply = httpReply(200, kMetricsContentType,
                      renderMetrics(engines, state.mgmtRequests, process, state.users));
  } else {
    std::string body = fmt::format("{}\n", reasonPhrase(*status));
    reply = httpReply(*status, "text/plain; charset=utf-8", body);
  }
  // A peer that does not read its reply is dropped after the wait. Racing the write is safe
  // here: the connection ends with this reply, so a reply cut short reaches nobody else.
  deadline.expires_after(cfg.metricsWait);
  co_await (asio::async_write(conn, asio::buffer(reply), kTupleAwaitable) ||
            deadline.async_wait(kTupleAwaitable));
  conn.shutdown(tcp::socket::shutdown_both, ec);
  conn.close(ec);
}

// One connection: its place among those served at once, its place among the head readers
// until its head is in (read within cfg.metricsHeadWait, at most kHttpHeadLimit bytes), and
// the answer.
asio::awaitable<void> handleMetricsConn(ConnSlot, tcp::socket conn,
                                        std::shared_ptr<HeadReaders> readers, Config cfg,
                                        ServerState& state, std::vector<EngineSeries> engines) {
  std::optional<int> status;
  {
    HeadReaders::Entry reading(std::move(readers), conn);
    asio::steady_timer deadline(conn.get_executor());
    deadline.expires_after(cfg.metricsHeadWait);
    status = co_await readRequestStatus(conn, deadline);
  }
  co_await answerMetricsRequest(std::move(conn), status, cfg, state, engines);
}

}  // namespace

std::string httpReply(int status, std::string_view contentType, std::string_view body) {
  std::string extra = status == 405 ? "Allow: GET\r\n" : "";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
      status, reasonPhrase(status), contentType, body.size(), extra, body);
}

asio::awaitable<void> runMetricsListener(Config cfg, ServerState& state,
                                         std::vector<EngineSeries> engines,
                                         unsigned short* boundPort) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor ln(ex);
  if (!openServiceListener("metrics", cfg.metricsListen, ln, boundPort)) co_return;
  auto live = std::make_shared<std::size_t>(0);
  auto readers = std::make_shared<HeadReaders>();
  AcceptLog acceptLog;
  for (;;) {
    tcp::socket conn(ex);
    Error err = co_await acceptTcp(ln, conn);
    if (err) {
      if (acceptLog.shouldLog(err)) logf("metrics accept error: {}", err);
      co_await pauseAfterAcceptError(err);
      continue;
    }
    if (acceptLog.resumed()) logf("metrics accepting again");
    // A full house makes room by closing the connection that has waited longest without
    // finishing its request: connections that only hold a place cannot lock out a scrape.
    // Its descriptor goes at once, so no more than kMetricsConnLimit sockets are ever open.
    if (*live >= kMetricsConnLimit && !readers->closeOldest()) {
      std::error_code ec;
      conn.close(ec);
      continue;
    }
    spawnTask(ex, "metrics connection",
              handleMetricsConn(ConnSlot(live), std::move(conn), readers, cfg, state, engines));
  }
}

}  // namespace corvane
