// ClientConn: one accepted engine-port connection, plain TCP or TLS over it. The session
// reads and writes through it without knowing which; the plain path is the socket's own
// calls behind one well-predicted branch, and a TLS connection adds an OpenSSL stream over
// the same socket. socket() is always the TCP socket underneath, for what looks at the
// connection itself (addresses, pending errors, a peek at the end of input, close). Owned by
// the session task on the io thread; one read and one write may be outstanding at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "io/async.h"

namespace corvane {

class ClientConn {
 public:
  using IoResult = std::tuple<std::error_code, std::size_t>;

  // A plain connection.
  explicit ClientConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  // A TLS connection with `ctx` (none: plain). The stream keeps the context alive for as
  // long as the connection lives, whatever replaces it meanwhile.
  ClientConn(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx)
      : sock_(std::move(sock)), ctx_(std::move(ctx)) {
    if (ctx_) tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(sock_, *ctx_);
  }
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  bool tls() const { return tls_ != nullptr; }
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
    if (tls_) return tlsReadSome(buf);
    return sock_.async_read_some(buf, kTupleAwaitable);
  }

  // Writes all of `buf`; on TLS, a buffer of up to one record's size (16 KiB) leaves in one
  // record.
  asio::awaitable<IoResult> writeAll(asio::const_buffer buf);

  // Shuts the TCP connection down both ways and closes it, without a TLS close alert (the
  // line protocol ends sessions itself, and the alert would wait on the peer). Any pending
  // read or write completes with the closed-connection error.
  void close() {
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  asio::awaitable<IoResult> tlsReadSome(asio::mutable_buffer buf);

  asio::ip::tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> ctx_;  // before tls_: outlives the stream
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

}  // namespace corvane
