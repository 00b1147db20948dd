// ClientConn: one accepted engine-port connection, plain TCP or TLS over it. The session
// reads and writes through it without knowing which; the plain path is the socket's own
// calls behind one well-predicted branch. A TLS connection drives OpenSSL itself over the
// same socket: records leave with one send(2) straight from OpenSSL's buffer, and records
// arrive through the socket's own asynchronous receive into a buffer OpenSSL reads from, so
// the event loop's knowledge of whether the socket is drained spares a failing read per
// line. socket() is always the TCP socket underneath, for what looks at the connection
// itself (addresses, pending errors, a peek at the end of input, close). Owned by the
// session task on the io thread; one read and one write may be outstanding at once
// (OpenSSL allows them to interleave on one thread as long as each retry repeats the same
// call).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "io/async.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace corvane {

class ClientConn {
 public:
  using IoResult = std::tuple<std::error_code, std::size_t>;

  // A plain connection.
  explicit ClientConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  // A TLS connection with `ctx` (none: plain). The connection keeps the context alive for
  // as long as it lives, whatever replaces it meanwhile.
  ClientConn(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  bool tls() const { return ctx_ != nullptr; }
  asio::ip::tcp::socket& socket() { return sock_; }
  const asio::ip::tcp::socket& socket() const { return sock_; }
  asio::any_io_executor get_executor() { return sock_.get_executor(); }

  // The TLS handshake as the server, within `limit`: nothing once it is done, the library's
  // reason when the client failed it (a plain-text client, a missing or untrusted client
  // certificate), errTimeout() when it did not finish in time. Always succeeds at once on a
  // plain connection.
  asio::awaitable<Error> handshake(Duration limit);

  // The stream call LineReader makes: the decrypted bytes on TLS, where a client that
  // closes its connection without a close alert ends its input as a plain client does.
  asio::awaitable<IoResult> async_read_some(const asio::mutable_buffer& buf,
                                            decltype(kTupleAwaitable)) {
    if (ctx_) return tlsReadSome(buf);
    return sock_.async_read_some(buf, kTupleAwaitable);
  }

  // Takes what the connection holds at the moment, without waiting: some bytes (on TLS,
  // decrypted), the end of input (on TLS also a close alert), an error, or
  // asio::error::would_block when nothing is there yet (on TLS, no whole record; also when
  // OpenSSL would first have to send, which a read waits for instead). Receives from the
  // socket directly, so it must not run while async_read_some() does.
  IoResult tryReadSome(asio::mutable_buffer buf);
  // Whether tryReadSome() has met the end of the TCP input. On TLS a close alert ends the
  // input before it; the client's connection may still be open.
  bool tcpInputEnded() const { return tcpInputEnded_; }

  // TLS only: gives up the buffers a connection that is not reading holds (its own input
  // buffer, OpenSSL's record buffers, some 50 KiB), when they hold nothing; the next read or
  // write takes them again. For a client that waits for its engine.
  void shedIdleBuffers();

  // TLS only: offers all of `buf` to OpenSSL without waiting. All of it written (a buffer of
  // up to one record's size, 16 KiB, leaves in one record), an error, or
  // asio::error::would_block when the socket's buffer is full: then writeAll() with the same
  // buffer finishes it.
  // With `more`, the caller sends another line right after this one, so the record goes out
  // with MSG_MORE and may share a segment with the next (the last line of a run must go
  // without it: the kernel holds such a segment for up to 200 ms).
  IoResult tlsTryWrite(asio::const_buffer buf, bool more = false);

  // Writes all of `buf`; on TLS, a buffer of up to one record's size leaves in one record.
  asio::awaitable<IoResult> writeAll(asio::const_buffer buf);
  // The same, but gives up with asio::error::timed_out when the socket takes nothing for
  // `stallLimit` in a row: a peer that reads nothing for that long is not reading. Part of
  // `buf` may have gone then; only the wait for room is raced, never the write itself.
  asio::awaitable<IoResult> writeAll(asio::const_buffer buf, Duration stallLimit);

  // Hands the TCP socket over (to close it later, away from the session); the connection is
  // closed from then on. On TLS nothing more can be sent: the socket is only to be drained.
  asio::ip::tcp::socket releaseSocket() { return std::move(sock_); }

  // Closes the connection with a reset: a peer that was cut off in the middle of a line
  // sees an error, not a clean end behind a short line.
  void reset();

  // Shuts the TCP connection down both ways and closes it, without a TLS close alert (the
  // line protocol ends sessions itself, and the alert would wait on the peer). Any pending
  // read or write completes with the closed-connection error.
  void close() {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  asio::awaitable<std::error_code> tlsAccept();
  asio::awaitable<IoResult> tlsReadSome(asio::mutable_buffer buf);
  IoResult tlsTryReadSome(asio::mutable_buffer buf);
  asio::awaitable<IoResult> tlsWriteAll(asio::const_buffer buf);
  // Waits until the socket is ready for `wait`, for at most `limit`: false when it was not.
  asio::awaitable<std::error_code> waitWithin(asio::socket_base::wait_type wait, Duration limit);
  // One SSL_write of all of `buf`: done, an error, or would_block with the wait it needs.
  IoResult tlsWriteOnce(asio::const_buffer buf, asio::socket_base::wait_type& wait);

  // Where the socket's next bytes for OpenSSL go: asked for only when OpenSSL has used up
  // what was there, so a receive always fills from the front.
  asio::mutable_buffer inputSpace();
  static const BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, int len);
  static int bioWrite(BIO* bio, const char* data, int len);

  asio::ip::tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> ctx_;  // before ssl_: outlives it
  std::unique_ptr<SSL, SslFree> ssl_;
  std::unique_ptr<char[]> in_;  // received, not yet taken by OpenSSL: [inBegin_, inEnd_)
  std::size_t inBegin_ = 0, inEnd_ = 0;
  bool tcpInputEnded_ = false;
  int sendErrno_ = 0;      // the last failed send's errno
  bool sendMore_ = false;  // during tlsTryWrite(buf, true) only
};

}  // namespace corvane
