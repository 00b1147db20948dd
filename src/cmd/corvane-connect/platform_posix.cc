// The platform layer on Linux (and other POSIX systems): descriptors, poll(2), getaddrinfo.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "cmd/corvane-connect/platform.h"

namespace corvane::connect {

namespace {

// Socket handles are stored as intptr_t so that one header fits both systems; here each is a
// descriptor that fits in an int.
int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// Loops because write may take only part of the data, and retries when a signal interrupts it
// before anything is written.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Keepalive probes after a minute of silence, every 10 s, 6 unanswered ones end the
// connection: a bridge that vanished without a close (a cable, a crash of its machine) ends
// the relay within two minutes instead of the system's default two hours.
void setSocketOptions(int fd) {
  // The results of these calls are ignored: if one fails, the connection keeps the system's
  // defaults for that option.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  // TCP_KEEPIDLE is guarded because not every POSIX system defines it; without it only
  // SO_KEEPALIVE applies, with the system's timings. With these values a silent peer is given up
  // after 60 + 6 × 10 = 120 s.
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

}  // namespace

void closeSocket(std::intptr_t handle) { ::close(fdOf(handle)); }

Error Socket::sendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE.
    ssize_t n = ::send(fdOf(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Socket::receive(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fdOf(handle_), buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A receive time-out set by setReceiveTimeout arrives as EAGAIN; it is reported as ETIMEDOUT
    // so that the caller sees a time-out and not a try-again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::fromErrno(ETIMEDOUT, "receive");
    return Error::fromErrno(errno, "receive");
  }
}

Error Socket::shutdownSend() {
  if (::shutdown(fdOf(handle_), SHUT_WR) != 0) return Error::fromErrno(errno, "shutdown");
  return {};
}

Error Socket::setReceiveTimeout(Duration limit) {
  // Split into whole seconds and remaining microseconds: 2.5 s is 2500000 us, giving tv_sec 2 and
  // tv_usec 500000. A zero limit gives a zero timeval, which the system takes as no limit.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (::setsockopt(fdOf(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return Error::fromErrno(errno, "setsockopt");
  }
  return {};
}

Error initPlatform() {
  // Sends use MSG_NOSIGNAL; the standard output is a pipe whose reader may go.
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

Result<std::vector<SocketAddress>> resolveHost(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV accepts only a port number, so no service lookup is done; AI_ADDRCONFIG leaves
  // out address families the machine has no address for.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  // EAI_SYSTEM puts the reason in errno; any other code has a text of its own, lower-cased to read
  // like the other error messages.
  if (rc == EAI_SYSTEM) return Error::fromErrno(errno, "getaddrinfo");
  if (rc != 0) return Error::make(toLower(::gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress a;
    a.bytes.assign(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    a.family = ai->ai_family;
    // Only the numeric form is asked for; if getnameinfo fails, the text stays empty.
    char text[NI_MAXHOST] = "";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    a.text = text;
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return out;
}

Result<Socket> connectAddress(const SocketAddress& addr, Duration limit) {
  // The socket starts non-blocking so that connect returns at once and the wait below can be
  // bounded by the limit; SOCK_CLOEXEC keeps it out of programs this process might start.
  int fd = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return Error::fromErrno(errno);
  // Owned by sock from here on, so every early return closes the descriptor.
  Socket sock(fd);
  setSocketOptions(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(addr.bytes.data()),
                static_cast<socklen_t>(addr.bytes.size())) != 0) {
    if (errno != EINPROGRESS) return Error::fromErrno(errno);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Recomputed after each interrupted poll so that the total wait stays within the limit, and
      // rounded up so that 0.4 ms left becomes a 1 ms wait rather than a zero-time check.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // Clamped to poll's int range; a deadline already past gives 0, a single check without
      // waiting.
      int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno);
      if (n == 0) return errTimeout();
      break;
    }
    // Becoming writable only means the attempt ended; SO_ERROR tells whether it failed, for
    // instance with a refused connection.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return Error::fromErrno(errno);
    if (soerr != 0) return Error::fromErrno(soerr);
  }
  // The relay blocks on each socket call from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sock;
}

Result<std::size_t> readStdin(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::fromErrno(errno, "read standard input");
  }
}

Error writeStdout(std::string_view data) { return writeAll(1, data); }

void writeStderr(std::string_view data) { (void)writeAll(2, data); }

std::string ownPath(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  // A name with a slash was started by a relative or absolute path and is used as given.
  if (name.find('/') != std::string::npos) return name;
  // Started through PATH, as a shell or execvp does it: the first executable of that name.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  // Each piece of PATH between colons is tried in order, an empty piece meaning the current
  // folder. The loop runs until start passes the size so that a trailing colon still yields its
  // empty piece: with PATH set to /bin: the candidates are /bin/name and ./name.
  while (!name.empty() && start <= dirs.size()) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  // When no folder holds it, or argv0 is empty, the link to the running file is the fallback; it
  // names the file a link leads to rather than the link.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : name;
}

bool readableByOthers(const std::string& path) {
  struct stat st{};
  // Checks the group and other read bits; a file that stat cannot reach counts as not readable by
  // others.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Reads in 4096-byte pieces until read returns 0, and closes the descriptor on the error path as
// well.
Result<std::string> readTextFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::fromErrno(errno, "read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// _Exit runs no atexit handlers or static destructors and flushes no C stdio buffers.
void exitNow(int status) { std::_Exit(status); }

}  // namespace corvane::connect
