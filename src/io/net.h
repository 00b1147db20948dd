// TCP helpers for the io thread: listening on a host:port text as users of Unix network
// tools expect (an empty host listens on every local address, dual-stack),
// accepting with close-on-exec descriptors and TCP_NODELAY, keepalive, and address texts.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "base/error.h"

namespace corvane {

// Opens a listening socket on `addr` ("host:port", "[v6]:port", ":port"), with SO_REUSEADDR
// and close-on-exec. ":port" takes every local address: one IPv6 socket that accepts IPv4 too, or an IPv4 one where the machine has no IPv6. Errors read like "listen tcp 127.0.0.1:5555: bind: address already in use".
// `ln` receives the listener (it must be closed).
Error listenTcp(const std::string& addr, asio::ip::tcp::acceptor& ln);

// The two ends of an accepted connection as "host:port" texts, taken at the accept: a peer
// that resets the connection later leaves nothing to ask the socket for.
struct ConnEnds {
  std::string remote;
  std::string local;
};

// Waits for the next connection and puts it into `conn` (which must be closed), and its ends
// into `ends` when given. The socket is close-on-exec and has TCP_NODELAY set. While the
// descriptor reserve (fd_reserve.h) is short, nothing is accepted: errReserveShort() at once.
asio::awaitable<Error> acceptTcp(asio::ip::tcp::acceptor& ln, asio::ip::tcp::socket& conn,
                                 ConnEnds* ends = nullptr);
// The same, with the peer's address as the accept gave it in `peer`: the remote end without
// asking the socket, and without the local one.
asio::awaitable<Error> acceptTcp(asio::ip::tcp::acceptor& ln, asio::ip::tcp::socket& conn,
                                 asio::ip::tcp::endpoint& peer);

// Writes all of `buf` to a connection from acceptTcp (a non-blocking socket): straight to the
// kernel while its send buffer takes the bytes, in one call when they fit, waiting for room
// only when it is full. The error of the failed send, or of the wait (cancelled, closed).
asio::awaitable<std::error_code> sendAll(asio::ip::tcp::socket& conn, asio::const_buffer buf);

// After a failed accept: waits a moment when the failure is a shortage of descriptors or
// memory, which would otherwise fail again at once and spin the io thread, so the sessions
// that hold those resources never get to release them. Other failures retry at once.
asio::awaitable<void> pauseAfterAcceptError(const Error& err);

// What an accept loop logs: every failure, except that a shortage of descriptors or memory,
// which lasts until clients leave, is logged once when it begins rather than at every retry;
// the first connection taken after it is worth a line too.
class AcceptLog {
 public:
  // Whether to log the failure `err`.
  bool shouldLog(const Error& err);
  // After a connection was taken: whether a shortage has just ended.
  bool resumed();

 private:
  bool short_ = false;
};

// Turns on TCP keepalive with the given idle time, probe interval and probe count.
void setKeepalive(asio::ip::tcp::socket& s, std::chrono::seconds idle,
                  std::chrono::seconds interval, int count);

// Fails the connection with "connection timed out" once sent data has gone unacknowledged
// for `limit` (TCP_USER_TIMEOUT). Keepalive probes only a connection with nothing in flight;
// without this a peer that vanishes while data is on its way is retried for the kernel's
// whole retransmission schedule, some fifteen minutes.
void setUserTimeout(asio::ip::tcp::socket& s, std::chrono::milliseconds limit);

// The pending error of a connection the peer has reset (SO_ERROR, which asking clears), or
// none; `context` names the connection in the error ("read tcp L->R").
Error pendingConnError(asio::ip::tcp::socket& s, const std::string& context);

// "host:port" of the peer and of the local end; empty when the socket has none.
std::string remoteText(const asio::ip::tcp::socket& s);
std::string localText(const asio::ip::tcp::socket& s);

}  // namespace corvane
