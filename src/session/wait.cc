#include "session/wait.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

#include "io/net.h"

namespace corvane {

using asio::ip::tcp;

namespace {

// The watch on a waiting client's connection. Its steps run in the completions of plain
// socket waits, not in a task of their own: one outstanding wait per waiting client, with no
// frame and no timer, is all a line of thousands costs. The state is shared between the
// ClientWatch and the completion of its outstanding wait, so that a completion that comes
// after the watch has ended (cancelled, or when the io_context goes) finds `conn` cleared and
// touches nothing else.
struct WatchState {
  WatchState(ClientConn& c, ClientReader& r, Notifier& n) : conn(&c), reader(&r), wake(&n) {}
  ClientConn* conn;  // these three are cleared when the watch ends
  ClientReader* reader;
  Notifier* wake;
  bool gone = false;
  bool pending = false;  // a wait on the socket is outstanding
  // Made only for a pause: between looks at a client that sent more than the budget, or
  // after a wake-up that showed no error, so that a condition that stays (one nobody
  // foresaw) cannot spin the io thread.
  std::unique_ptr<asio::steady_timer> pause;
};
using Watch = std::shared_ptr<WatchState>;

void watchInput(Watch w);
void watchTcpEnd(Watch w);
void watchBacklog(Watch w);
void watchFailure(Watch w);

// Runs `step` once the socket is ready for `type`, unless the watch ends first. Meanwhile the
// connection holds no buffer it does not need (TLS has some 50 KiB of them).
void whenReady(Watch w, tcp::socket::wait_type type, void (*step)(Watch)) {
  w->conn->shedIdleBuffers();
  tcp::socket& sock = w->conn->socket();
  w->pending = true;
  sock.async_wait(type, [w = std::move(w), step](std::error_code ec) mutable {
    w->pending = false;
    // Cancelled by the end of the watch, or the connection closed under it: the session's
    // business from here.
    if (!w->conn || ec) return;
    step(std::move(w));
  });
}

void leave(WatchState& w) {
  w.gone = true;
  w.wake->notify();
}

// Tells a client that closed its connection from one that closed only its sending side: a
// byte sent to a closed connection is answered with a reset. The byte is urgent (MSG_OOB): a
// receiver without SO_OOBINLINE, the default everywhere, never sees it in its stream, and on
// TLS it never reaches the record layer. A line feed, should a middlebox put it in the stream
// all the same: an empty line means nothing to a UCI client.
void probe(Watch w) {
  static constexpr char kProbe = '\n';
  const int fd = w->conn->socket().native_handle();
  if (::send(fd, &kProbe, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
      errno != EWOULDBLOCK && errno != EINTR) {
    leave(*w);
    return;
  }
  watchFailure(std::move(w));
}

// Takes the client's input into its reader until the socket is drained, then waits for more.
// The end of input with nothing sent is a client that has gone; behind lines it is a client
// that closed its connection, or only its sending side, and the probe tells which.
void watchInput(Watch w) {
  ClientReader& reader = *w->reader;
  switch (reader.readAhead(kWaitingInputBudget)) {
    case ClientReader::Ahead::Drained:
      whenReady(std::move(w), tcp::socket::wait_read, &watchInput);
      return;
    case ClientReader::Ahead::Full:
      watchBacklog(std::move(w));
      return;
    case ClientReader::Ahead::Ended:
      if (!reader.ended().is(errEOF()) || reader.buffered() == 0) {
        leave(*w);
        return;
      }
      // A close alert ends a TLS client's input before its TCP connection ends: a client that
      // closes politely sends the alert, then closes, and a probe in between would find it
      // still there. The probe waits for the TCP end.
      if (!w->conn->tcpInputEnded()) {
        watchTcpEnd(std::move(w));
        return;
      }
      probe(std::move(w));
      return;
  }
}

// After a TLS close alert: waits for the end of the TCP input, then probes. Bytes behind the
// alert, which TLS allows none of, leave only a reset to tell.
void watchTcpEnd(Watch w) {
  char c;
  const ssize_t n = ::recv(w->conn->socket().native_handle(), &c, 1, MSG_DONTWAIT);
  if (n == 0) {
    probe(std::move(w));
  } else if (n > 0) {
    watchFailure(std::move(w));
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    whenReady(std::move(w), tcp::socket::wait_read, &watchTcpEnd);
  } else {
    leave(*w);
  }
}

// Runs `step` after `pause`, unless the watch ends first.
void afterPause(Watch w, std::chrono::milliseconds pause, void (*step)(Watch)) {
  if (!w->pause) w->pause = std::make_unique<asio::steady_timer>(w->conn->socket().get_executor());
  w->pause->expires_after(pause);
  w->pending = true;
  WatchState& state = *w;
  state.pause->async_wait([w = std::move(w), step](std::error_code ec) mutable {
    w->pending = false;
    if (!w->conn || ec) return;
    step(std::move(w));
  });
}

// Whether the client's end of input has come, read or not: a TCP connection is in CLOSE_WAIT
// from the peer's FIN on, whatever is still unread in front of it.
bool inputEndCame(tcp::socket& sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

// More than the budget has come: the rest stays in the socket, and no wait on it shows the
// end of input behind it (the socket stays readable). The connection's state does; it is
// looked at once a second, with its pending reset.
void watchBacklog(Watch w) {
  if (pendingConnError(w->conn->socket(), {})) {
    leave(*w);
  } else if (inputEndCame(w->conn->socket())) {
    probe(std::move(w));
  } else {
    afterPause(std::move(w), std::chrono::seconds(1), &watchBacklog);
  }
}

// Waits for a reset of the connection; reads nothing. Looked at before every wait: a reset
// that came before the wait began is no new event.
void watchFailure(Watch w) {
  if (pendingConnError(w->conn->socket(), {})) {
    leave(*w);
    return;
  }
  whenReady(std::move(w), tcp::socket::wait_error, [](Watch w) {
    if (pendingConnError(w->conn->socket(), {})) {
      leave(*w);
      return;
    }
    // Urgent data from the client keeps the wait ready until it is taken; it is no part of
    // the client's lines. Anything else waits a moment before the next look.
    char urgent;
    if (::recv(w->conn->socket().native_handle(), &urgent, 1, MSG_OOB | MSG_DONTWAIT) == 1) {
      watchFailure(std::move(w));
    } else {
      afterPause(std::move(w), std::chrono::milliseconds(100), &watchFailure);
    }
  });
}

// Watches a waiting client from its construction to its destruction; gone() turns true (and
// `wake` is notified) once the client has gone. `conn`, `reader` and `wake` must outlive it.
class ClientWatch {
 public:
  ClientWatch(ClientConn& conn, ClientReader& reader, Notifier& wake)
      : w_(std::make_shared<WatchState>(conn, reader, wake)) {
    // What came before the wait, an end of input included, is looked at at once.
    watchInput(w_);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  // Ends the watch: its outstanding wait is cancelled, and its completion finds nothing.
  ~ClientWatch() {
    ClientConn* conn = std::exchange(w_->conn, nullptr);
    w_->reader = nullptr;
    w_->wake = nullptr;
    if (!w_->pending) return;
    std::error_code ec;
    if (w_->pause) w_->pause->cancel();
    conn->socket().cancel(ec);
  }

  const bool& gone() const { return w_->gone; }

 private:
  Watch w_;
};

}  // namespace

asio::awaitable<std::optional<EngineLease>> waitForEngine(SessionBooks& books, ClientReader& reader,
                                                          Pool& pool,
                                                          const std::vector<bool>& eligible) {
  QueuedClient queued(pool.home().metrics);
  std::optional<PoolGrant> grant = pool.tryNow(eligible);
  if (!grant) {
    // A reader that holds nothing waits without a buffer (the AUTH line's goes).
    reader.releaseIfEmpty();
    PoolWait wait(pool, eligible, books.conn.get_executor());
    ClientWatch watch(books.conn, reader, wait.wake());
    Error err = co_await wait.run(books.conn, watch.gone());
    // Gone while waiting, or not to be told the news: the tickets leave the line (or pass on
    // a lock one was just given) with `wait`.
    if (err || watch.gone()) co_return std::nullopt;
    grant = wait.take();
  }
  reader.growToInitial();
  queued.granted();
  co_return std::optional<EngineLease>(std::in_place, *grant->rt, std::move(grant->ticket));
}

}  // namespace corvane
