#include "io/client_conn.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace corvane {

using namespace asio::experimental::awaitable_operators;

namespace {

// Room for one whole record of the largest size a peer may send (16 KiB of data and the
// record's own overhead), so one receive usually brings a record whole.
constexpr std::size_t kInputSize = 16 * 1024 + 2048;

long bioCtrl(BIO*, int cmd, long, void*) {
  // OpenSSL flushes after each flight of handshake messages; records are sent as they are
  // written, so there is never anything to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Readies the thread's error queue for an SSL call, whose outcome SSL_get_error reads from
// it: an entry left there by an earlier failure would turn a wait into an error. Looking
// costs less than clearing, and the queue is almost always empty.
void emptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// What an SSL call that did not complete asks for: a wait for the socket (retry), or the
// error it ended with, named as Asio's stream named it: the library's reason in the SSL
// category, the system's error for a failed socket call, a close alert as the end of input.
// A TCP end of input without a close alert ends the input too once the handshake is done;
// during the handshake it is a truncated stream.
struct SslOutcome {
  std::error_code ec;
  bool retry = false;
  asio::socket_base::wait_type wait = asio::socket_base::wait_read;
};

SslOutcome sslOutcome(SSL* ssl, int ret, int sysErrno, bool handshaking) {
  const int kind = SSL_get_error(ssl, ret);
  // A wait, the usual outcome, leaves nothing on the error queue to look at.
  if (kind == SSL_ERROR_WANT_READ) return {{}, true, asio::socket_base::wait_read};
  if (kind == SSL_ERROR_WANT_WRITE) return {{}, true, asio::socket_base::wait_write};
  const unsigned long lib = ERR_get_error();
  const std::error_code truncated =
      handshaking ? std::error_code(asio::ssl::error::stream_truncated) : asio::error::eof;
  switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
      return {asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (lib) return {std::error_code(static_cast<int>(lib), asio::error::get_ssl_category())};
      if (sysErrno) return {std::error_code(sysErrno, std::system_category())};
      return {truncated};
    case SSL_ERROR_SSL:
      if (ERR_GET_LIB(lib) == ERR_LIB_SSL &&
          ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {truncated};
      }
      return {std::error_code(static_cast<int>(lib), asio::error::get_ssl_category())};
    default:
      return {asio::ssl::error::unexpected_result};
  }
}

}  // namespace

void ClientConn::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

ClientConn::ClientConn(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx)
    : sock_(std::move(sock)), ctx_(std::move(ctx)) {
  if (!ctx_) return;
  // OpenSSL sends on the descriptor itself, which must never block the io thread.
  std::error_code ec;
  sock_.native_non_blocking(true, ec);
  if (ec) return;  // no SSL: the handshake fails
  ssl_.reset(SSL_new(ctx_->native_handle()));
  if (!ssl_) return;  // the handshake fails
  const BIO_METHOD* method = bioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) {
    ssl_.reset();
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO from here
  // Whole writes only (a line is one record, never a part of one), retried with the same
  // buffer; reads take all that one receive brought (read-ahead), so records that came
  // together are delivered one after another without another receive.
  SSL_clear_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_accept_state(ssl_.get());
}

asio::awaitable<Error> ClientConn::handshake(Duration limit) {
  if (!ctx_) co_return Error{};
  if (!ssl_) co_return Error::fromCode(asio::error::no_memory);
  asio::steady_timer deadline(sock_.get_executor());
  deadline.expires_after(limit);
  auto got = co_await (tlsAccept() || deadline.async_wait(kTupleAwaitable));
  if (got.index() == 1) co_return errTimeout();
  co_return Error::fromCode(std::get<0>(got));
}

const BIO_METHOD* ClientConn::bioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane client");
    if (!m) return static_cast<const BIO_METHOD*>(nullptr);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

int ClientConn::bioRead(BIO* bio, char* out, int len) {
  auto* conn = static_cast<ClientConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = conn->inEnd_ - conn->inBegin_;
  if (have == 0) {
    BIO_set_retry_read(bio);  // the read loop receives more and calls again
    return -1;
  }
  const std::size_t n = std::min(have, static_cast<std::size_t>(len));
  std::memcpy(out, conn->in_.get() + conn->inBegin_, n);
  conn->inBegin_ += n;
  return static_cast<int>(n);
}

// Records leave with send(MSG_NOSIGNAL), as plain lines do: a connection the peer has
// reset fails the write instead of raising SIGPIPE. MSG_MORE only while the output pump
// says another line follows at once.
int ClientConn::bioWrite(BIO* bio, const char* data, int len) {
  auto* conn = static_cast<ClientConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int flags = MSG_NOSIGNAL | (conn->sendMore_ ? MSG_MORE : 0);
  const ssize_t n = ::send(conn->sock_.native_handle(), data, static_cast<std::size_t>(len), flags);
  if (n >= 0) return static_cast<int>(n);
  conn->sendErrno_ = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

asio::mutable_buffer ClientConn::inputSpace() {
  if (!in_) in_ = std::make_unique<char[]>(kInputSize);
  inBegin_ = inEnd_ = 0;
  return asio::buffer(in_.get(), kInputSize);
}

asio::awaitable<std::error_code> ClientConn::tlsAccept() {
  for (;;) {
    if (!sock_.is_open()) co_return asio::error::operation_aborted;
    emptyErrorQueue();
    sendErrno_ = 0;
    const int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) co_return std::error_code{};
    SslOutcome out = sslOutcome(ssl_.get(), ret, sendErrno_, true);
    if (!out.retry) co_return out.ec;
    if (out.wait == asio::socket_base::wait_read) {
      auto [ec, n] = co_await sock_.async_read_some(inputSpace(), kTupleAwaitable);
      inEnd_ = n;
      if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
      if (ec) co_return ec;
    } else {
      auto [ec] = co_await sock_.async_wait(out.wait, kTupleAwaitable);
      if (ec) co_return ec;
    }
  }
}

asio::awaitable<ClientConn::IoResult> ClientConn::tlsReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{std::error_code{}, 0};
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  bool repeatRead = false;  // the last read waited to send: it is repeated after the wait
  for (;;) {
    // A closed socket's descriptor may already belong to something else.
    if (!ssl_ || !sock_.is_open()) co_return IoResult{asio::error::operation_aborted, 0};
    // A record OpenSSL already holds, or bytes received for it, are read first, without
    // touching the socket; with nothing held, the read could only ask for more, so the
    // socket is read at once.
    SslOutcome out;
    if (repeatRead || inBegin_ != inEnd_ || SSL_has_pending(ssl_.get())) {
      emptyErrorQueue();
      sendErrno_ = 0;
      const int n = SSL_read(ssl_.get(), buf.data(), want);
      if (n > 0) co_return IoResult{std::error_code{}, static_cast<std::size_t>(n)};
      out = sslOutcome(ssl_.get(), n, sendErrno_, false);
      if (!out.retry) co_return IoResult{out.ec, 0};
    }
    if (out.wait == asio::socket_base::wait_read) {
      // The socket's own receive: tried at once only when the event loop has seen data
      // arrive since the last receive drained the socket, otherwise a wait on epoll. A TCP
      // end of input without a close alert ends the input as a plain close does.
      auto [ec, got] = co_await sock_.async_read_some(inputSpace(), kTupleAwaitable);
      inEnd_ = got;
      if (ec) co_return IoResult{ec, 0};
      repeatRead = false;
    } else {
      auto [ec] = co_await sock_.async_wait(out.wait, kTupleAwaitable);
      if (ec) co_return IoResult{ec, 0};
      repeatRead = true;
    }
  }
}

namespace {

// One receive that does not wait: the bytes, the end of input, an error, or would_block.
ClientConn::IoResult receiveNow(int fd, asio::mutable_buffer buf) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {std::error_code{}, static_cast<std::size_t>(n)};
    if (n == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {std::error_code(errno, std::system_category()), 0};
  }
}

}  // namespace

void ClientConn::shedIdleBuffers() {
  if (!ssl_) return;
  if (inBegin_ == inEnd_) {
    in_.reset();
    inBegin_ = inEnd_ = 0;
  }
  // Refused, and nothing freed, while a record is half read or half written.
  SSL_free_buffers(ssl_.get());
}

ClientConn::IoResult ClientConn::tryReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) return IoResult{std::error_code{}, 0};
  if (ctx_) return tlsTryReadSome(buf);
  if (!sock_.is_open()) return IoResult{asio::error::operation_aborted, 0};
  IoResult got = receiveNow(sock_.native_handle(), buf);
  if (std::get<0>(got) == asio::error::eof) tcpInputEnded_ = true;
  return got;
}

ClientConn::IoResult ClientConn::tlsTryReadSome(asio::mutable_buffer buf) {
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  for (;;) {
    if (!ssl_ || !sock_.is_open()) return IoResult{asio::error::operation_aborted, 0};
    // As in tlsReadSome: what OpenSSL or the input buffer holds first, the socket only when
    // both are empty.
    if (inBegin_ != inEnd_ || SSL_has_pending(ssl_.get())) {
      emptyErrorQueue();
      sendErrno_ = 0;
      const int n = SSL_read(ssl_.get(), buf.data(), want);
      if (n > 0) return IoResult{std::error_code{}, static_cast<std::size_t>(n)};
      SslOutcome out = sslOutcome(ssl_.get(), n, sendErrno_, false);
      if (!out.retry) return IoResult{out.ec, 0};
      // A read that must send first (a key update answered into a full socket) is left to
      // the next read, which repeats it.
      if (out.wait == asio::socket_base::wait_write) {
        return IoResult{asio::error::would_block, 0};
      }
    }
    IoResult got = receiveNow(sock_.native_handle(), inputSpace());
    inEnd_ = std::get<1>(got);
    if (std::get<0>(got) == asio::error::eof) tcpInputEnded_ = true;
    if (std::get<0>(got)) return IoResult{std::get<0>(got), 0};
  }
}

ClientConn::IoResult ClientConn::tlsWriteOnce(asio::const_buffer buf,
                                              asio::socket_base::wait_type& wait) {
  if (!ssl_ || !sock_.is_open()) return IoResult{asio::error::operation_aborted, 0};
  emptyErrorQueue();
  sendErrno_ = 0;
  std::size_t written = 0;
  const int ret = SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &written);
  if (ret == 1) return IoResult{std::error_code{}, written};
  SslOutcome out = sslOutcome(ssl_.get(), ret, sendErrno_, false);
  if (!out.retry) return IoResult{out.ec, 0};
  wait = out.wait;
  return IoResult{asio::error::would_block, 0};
}

ClientConn::IoResult ClientConn::tlsTryWrite(asio::const_buffer buf, bool more) {
  if (buf.size() == 0) return IoResult{std::error_code{}, 0};
  asio::socket_base::wait_type wait = asio::socket_base::wait_write;  // not waited for here
  sendMore_ = more;
  IoResult done = tlsWriteOnce(buf, wait);
  sendMore_ = false;
  return done;
}

asio::awaitable<ClientConn::IoResult> ClientConn::tlsWriteAll(asio::const_buffer buf) {
  if (buf.size() == 0) co_return IoResult{std::error_code{}, 0};
  for (;;) {
    // After a wait, the same call with the same buffer: OpenSSL continues the record it
    // began.
    asio::socket_base::wait_type wait = asio::socket_base::wait_write;
    IoResult done = tlsWriteOnce(buf, wait);
    if (std::get<0>(done) != asio::error::would_block) co_return done;
    auto [ec] = co_await sock_.async_wait(wait, kTupleAwaitable);
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<ClientConn::IoResult> ClientConn::writeAll(asio::const_buffer buf) {
  if (ctx_) return tlsWriteAll(buf);
  return asio::async_write(sock_, buf, kTupleAwaitable);
}

asio::awaitable<std::error_code> ClientConn::waitWithin(asio::socket_base::wait_type wait,
                                                        Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock_.get_executor());
  timer.expires_after(limit);
  auto got = co_await (sock_.async_wait(wait, kTupleAwaitable) || timer.async_wait(kTupleAwaitable));
  if (got.index() == 1) co_return asio::error::timed_out;
  auto [ec] = std::get<0>(got);
  co_return ec;
}

asio::awaitable<ClientConn::IoResult> ClientConn::writeAll(asio::const_buffer buf,
                                                           Duration stallLimit) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t total = 0;
  asio::steady_timer timer(sock_.get_executor());
  while (buf.size() > 0) {
    if (ctx_) {
      // After a wait, the same call with the same buffer: OpenSSL continues the record it
      // began.
      asio::socket_base::wait_type wait = asio::socket_base::wait_write;
      auto [ec, n] = tlsWriteOnce(buf, wait);
      if (!ec) {
        total += n;
        buf += n;
        continue;
      }
      if (ec != asio::error::would_block) co_return IoResult{ec, total};
      std::error_code waited = co_await waitWithin(wait, stallLimit);
      if (waited) co_return IoResult{waited, total};
      continue;
    }
    // The socket's own write, which tries the send at once and otherwise waits on the
    // reactor without missing a readiness that came before. Racing it with the stall timer is
    // safe: a write that loses gives up on a client that is then reset, whatever got out.
    timer.expires_after(stallLimit);
    auto got = co_await (sock_.async_write_some(buf, kTupleAwaitable) ||
                         timer.async_wait(kTupleAwaitable));
    if (got.index() == 1) co_return IoResult{asio::error::timed_out, total};
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return IoResult{ec, total};
    total += n;
    buf += n;
  }
  co_return IoResult{std::error_code{}, total};
}

void ClientConn::reset() {
  if (sock_.is_open()) {
    std::error_code ec;
    sock_.set_option(asio::socket_base::linger(true, 0), ec);
  }
  std::error_code ec;
  sock_.close(ec);
}

}  // namespace corvane
