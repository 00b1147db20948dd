#include "io/client_conn.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace corvane {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Error> ClientConn::handshake(Duration limit) {
  if (!tls_) co_return Error{};
  asio::steady_timer deadline(sock_.get_executor());
  deadline.expires_after(limit);
  auto got = co_await (tls_->async_handshake(asio::ssl::stream_base::server, kTupleAwaitable) ||
                       deadline.async_wait(kTupleAwaitable));
  if (got.index() == 1) co_return errTimeout();
  auto [ec] = std::get<0>(got);
  co_return Error::fromCode(ec);
}

asio::awaitable<ClientConn::IoResult> ClientConn::tlsReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await tls_->async_read_some(buf, kTupleAwaitable);
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return IoResult{ec, n};
}

asio::awaitable<ClientConn::IoResult> ClientConn::writeAll(asio::const_buffer buf) {
  if (tls_) return asio::async_write(*tls_, buf, kTupleAwaitable);
  return asio::async_write(sock_, buf, kTupleAwaitable);
}

}  // namespace corvane
