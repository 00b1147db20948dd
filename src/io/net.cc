/*
 * Opens TCP listeners and accepts, writes to and configures their connections through raw
 * descriptors under Asio. listenTcp resolves the address, binds a non-blocking socket and hands it
 * to an acceptor. acceptTcp tops up the descriptor reserve before each accept4 and waits on the
 * acceptor when nothing is queued. Accept loops pass failures to pauseAfterAcceptError and
 * AcceptLog, which treat descriptor or memory shortages as a run to wait out and log once. sendAll
 * writes until the buffer is gone, waiting for writability between partial sends.
 */
#include "io/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/steady_timer.hpp>

#include "base/address.h"
#include "base/integer.h"
#include "io/async.h"
#include "io/fd_reserve.h"
#include "io/unique_fd.h"

namespace corvane {

using asio::ip::tcp;

namespace {

Error listenError(const std::string& addr, const Error& cause) {
  return Error::wrap("listen tcp " + addr, cause);
}

// Every local address, IPv6 included: an empty host. An explicit "0.0.0.0" stays the IPv4
// wildcard that users write it for.
bool everyAddress(const std::string& host) { return host.empty(); }

// Resolves the host of a listen address; every local address becomes the IPv6 wildcard,
// opened dual-stack by listenTcp.
Result<tcp::endpoint> resolveListen(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return Error::make("listen tcp: address " + addr + ": missing port in address");
  std::int64_t port = 0;
  // A port must be a whole number from 0 to 65535 written without a sign, so "+80" is refused even
  // if it parses.
  if (!parseWholeNumber(hp->port, port) || port < 0 || port > 65535 ||
      (!hp->port.empty() && (hp->port[0] == '+' || hp->port[0] == '-'))) {
    return Error::make("listen tcp: address " + addr + ": invalid port");
  }
  // An empty host, as in ":8080", becomes [::]:8080.
  if (everyAddress(hp->host)) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  std::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  // A host name: take its first address, IPv4 first as most tools do.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    return Error::make("listen tcp: lookup " + hp->host + ": " +
                       (rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(rc))));
  }
  tcp::endpoint chosen;
  bool found = false;
  // Two passes: every IPv4 result is tried before any IPv6 one, so a name with both kinds of
  // address binds IPv4 whatever order the resolver gives.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if ((pass == 0 && ai->ai_family != AF_INET) || (pass == 1 && ai->ai_family != AF_INET6)) {
        continue;
      }
      // getaddrinfo was given no service, so the raw address is copied in and the parsed port is
      // set afterwards.
      chosen.resize(ai->ai_addrlen);
      std::memcpy(chosen.data(), ai->ai_addr, ai->ai_addrlen);
      chosen.port(static_cast<unsigned short>(port));
      found = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!found) return Error::make("listen tcp: lookup " + hp->host + ": no suitable address");
  return chosen;
}

}  // namespace

Error listenTcp(const std::string& addr, tcp::acceptor& ln) {
  auto ep = resolveListen(addr);
  if (!ep.ok()) return ep.err;
  bool anyHost = everyAddress(splitHostPort(addr)->host);
  int family = ep.value.protocol().family();
  // Owned here until the acceptor has registered it; closed once, on whichever path.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Only the every-address case falls back; an explicit IPv6 host fails below instead.
  if (!fd && anyHost && family == AF_INET6) {
    // No IPv6 on this machine: every local IPv4 address instead.
    ep.value = tcp::endpoint(tcp::v4(), ep.value.port());
    family = AF_INET;
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd) return listenError(addr, Error::fromErrno(errno, "socket"));
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && anyHost) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), static_cast<const sockaddr*>(ep.value.data()), ep.value.size()) < 0) {
    return listenError(addr, Error::fromErrno(errno, "bind"));
  }
  // The kernel may cap this backlog of 4096 at its own maximum.
  if (::listen(fd.get(), 4096) < 0) return listenError(addr, Error::fromErrno(errno, "listen"));
  std::error_code ec;
  ln.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return listenError(addr, Error::fromCode(ec));
  fd.release();
  return {};
}

asio::awaitable<Error> acceptTcp(tcp::acceptor& ln, tcp::socket& conn, tcp::endpoint& peer) {
  for (;;) {
    // The last descriptors belong to engine starts: the connection waits in the listen queue.
    if (!descriptorReserve().refill()) co_return errReserveShort();
    // In and out: the endpoint's capacity on entry, the length the kernel wrote on return, which
    // resize then applies.
    socklen_t peerLen = static_cast<socklen_t>(peer.capacity());
    UniqueFd fd(::accept4(ln.native_handle(), static_cast<sockaddr*>(peer.data()), &peerLen,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      peer.resize(peerLen);
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::error_code ec;
      // The peer's family is the listener's.
      conn.assign(peer.protocol(), fd.get(), ec);
      // fd has not been released yet, so on this path the UniqueFd still owns it.
      if (ec) co_return Error::fromCode(ec, "accept");
      fd.release();  // the socket owns it now
      co_return Error{};
    }
    // errno is saved before the co_await or any further call can overwrite it.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      // After the wait the loop starts over, so the reserve is refilled again before the next
      // accept4.
      auto [ec] = co_await ln.async_wait(tcp::acceptor::wait_read, kTupleAwaitable);
      if (ec) co_return Error::fromCode(ec, "accept");
      continue;
    }
    if (e == ECONNABORTED) continue;  // the peer gave up before we took it
    // EMFILE, ENFILE and the rest end the call; accept loops hand them to pauseAfterAcceptError.
    co_return Error::fromErrno(e, "accept4");
  }
}

// ends may be null; the addresses are formatted only after a successful accept.
asio::awaitable<Error> acceptTcp(tcp::acceptor& ln, tcp::socket& conn, ConnEnds* ends) {
  tcp::endpoint peer;
  Error err = co_await acceptTcp(ln, conn, peer);
  if (!err && ends) {
    ends->remote = formatEndpoint(peer);
    ends->local = localText(conn);
  }
  co_return err;
}

// Calls send directly with MSG_NOSIGNAL, so a vanished peer yields EPIPE instead of SIGPIPE. An
// empty buffer returns success without a call.
asio::awaitable<std::error_code> sendAll(tcp::socket& conn, asio::const_buffer buf) {
  const char* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::send(conn.native_handle(), p, left, MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::error_code(errno, std::system_category());
    }
    // Only EAGAIN or EWOULDBLOCK reach here: wait until the socket can take more, then retry the
    // remaining bytes.
    auto [ec] = co_await conn.async_wait(tcp::socket::wait_write, kTupleAwaitable);
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

namespace {

// A failure that a retry at once would meet again: the process or the system is out of
// descriptors or memory until something is given back.
bool isShortage(const Error& err) {
  switch (err.errnum()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Only shortages wait, 100 ms, giving clients time to give descriptors back; any other error
// returns at once, so the loop retries immediately.
asio::awaitable<void> pauseAfterAcceptError(const Error& err) {
  if (!isShortage(err)) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(std::chrono::milliseconds(100));
  co_await pause.async_wait(kTupleAwaitable);
}

// Any error that is not a shortage is always logged. In a run of shortages only the first is
// logged, until resumed() ends the run.
bool AcceptLog::shouldLog(const Error& err) {
  if (!isShortage(err)) return true;
  if (short_) return false;
  short_ = true;
  return true;
}

// True only when a shortage run was in progress, which also ends it so the next shortage is logged
// again.
bool AcceptLog::resumed() { return std::exchange(short_, false); }

void setKeepalive(tcp::socket& s, std::chrono::seconds idle, std::chrono::seconds interval,
                  int count) {
  int fd = s.native_handle();
  int one = 1;
  // Durations are cut to whole seconds and narrowed to int, as the socket options take them.
  int idleS = static_cast<int>(idle.count()), intS = static_cast<int>(interval.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intS, sizeof intS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void setUserTimeout(tcp::socket& s, std::chrono::milliseconds limit) {
  // TCP_USER_TIMEOUT bounds, in milliseconds, how long sent data may stay unacknowledged before
  // the kernel drops the connection.
  unsigned int ms = static_cast<unsigned int>(limit.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// Reading SO_ERROR also clears it. An empty Error means no error is pending or getsockopt itself
// failed.
Error pendingConnError(tcp::socket& s, const std::string& context) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr) {
    return Error::fromErrno(soerr, context);
  }
  return {};
}

// Empty when the endpoint cannot be read, for example once the socket is no longer connected.
std::string remoteText(const tcp::socket& s) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

// Empty when the local endpoint cannot be read, as with remoteText.
std::string localText(const tcp::socket& s) {
  std::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

}  // namespace corvane
