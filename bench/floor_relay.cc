// The floor of a relay, for the benchmark only: what any design with one relay process
// between a TCP client and an engine on pipes must cost. One process, one engine started at
// start-up and kept between clients, one client at a time, epoll, TCP_NODELAY, and every
// read copied straight to the other side: no lines, no queue, no timers, no checks beyond
// what keeps it running.
//
//   floor_relay PORT ENGINE [ARGUMENTS...]
//
// Listens on 127.0.0.1:PORT. Engine output while no client is connected is read and
// dropped. Ends when the engine's output ends. Standard library and POSIX only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

void watch(int ep, int op, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, op, fd, &ev);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor_relay PORT ENGINE [ARGUMENTS...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int toEngine[2], fromEngine[2];
  if (::pipe2(toEngine, O_CLOEXEC) != 0 || ::pipe2(fromEngine, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::dup2(toEngine[0], STDIN_FILENO);
    ::dup2(fromEngine[1], STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  ::close(toEngine[0]);
  ::close(fromEngine[1]);
  const int engineIn = toEngine[1], engineOut = fromEngine[0];

  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, 1024) != 0) {
    std::perror("floor_relay: listen");
    ::kill(pid, SIGKILL);
    return 1;
  }

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  watch(ep, EPOLL_CTL_ADD, ln);
  watch(ep, EPOLL_CTL_ADD, engineOut);
  int client = -1;
  static char buf[65536];
  epoll_event events[4];
  for (;;) {
    int n = ::epoll_wait(ep, events, 4, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == ln) {
        // One client at a time: the next one waits in the backlog until this one leaves.
        client = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        watch(ep, EPOLL_CTL_DEL, ln);
        watch(ep, EPOLL_CTL_ADD, client);
      } else if (fd == engineOut) {
        ssize_t r = ::read(engineOut, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          ::waitpid(pid, nullptr, 0);
          return 0;
        }
        if (client >= 0) writeAll(client, buf, r);
      } else if (fd == client) {
        ssize_t r = ::read(client, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          ::close(client);  // leaves the epoll set with it
          client = -1;
          watch(ep, EPOLL_CTL_ADD, ln);
          continue;
        }
        writeAll(engineIn, buf, r);
      }
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 1;
}
