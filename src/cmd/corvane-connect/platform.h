// What corvane-connect needs from the operating system, and nothing more: blocking TCP
// sockets, the standard streams, the program's own path and a file's permissions. Linux
// (platform_posix.cc) and Windows (platform_windows.cc) each implement this header; the relay
// above it is the same source on both.
//
// Everything here blocks the calling thread. The relay reads the standard input on a thread
// of its own because a Windows GUI hands its engine anonymous pipes, which have no overlapped
// or non-blocking mode: a blocking read per thread is the one way that works on both systems.
// A Socket may be used from two threads at once as long as one only sends (and shuts down
// the sending side) while the other only receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace corvane::connect {

// One resolved address of a host: what connect() needs, and how to print it.
struct SocketAddress {
  std::string bytes;  // the sockaddr as the system's resolver returned it
  int family = 0;
  std::string text;   // "127.0.0.1", "::1"
};

// Closes a socket handle (close(2), closesocket).
void closeSocket(std::intptr_t handle);

// A connected TCP socket; closes it when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  Socket(Socket&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      if (valid()) closeSocket(handle_);
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (valid()) closeSocket(handle_);
  }

  bool valid() const { return handle_ != kNone; }
  std::intptr_t handle() const { return handle_; }
  // Sends every byte of `data`, or fails.
  Error sendAll(std::string_view data);
  // One receive of at most `size` bytes: the count, 0 at the end of input, or an error (a
  // time-out set by setReceiveTimeout included).
  Result<std::size_t> receive(char* buf, std::size_t size);
  // Ends the sending direction: the peer reads the end of input, and receiving goes on.
  Error shutdownSend();
  // A limit for each receive; zero means none.
  Error setReceiveTimeout(Duration limit);

  static constexpr std::intptr_t kNone = -1;

 private:
  std::intptr_t handle_ = kNone;  // a descriptor, or a Winsock SOCKET
};

// Prepares the process once, first thing: a write to a closed socket or pipe is an error
// value rather than a signal, the standard streams carry bytes unchanged (no CR/LF
// translation), and the socket library is started.
Error initPlatform();

// The addresses of `host` for TCP port `port` (a number), in the resolver's order. Blocks for
// as long as the system's resolver takes; the caller bounds that.
Result<std::vector<SocketAddress>> resolveHost(const std::string& host, const std::string& port);

// A connection to `addr`, with TCP_NODELAY and keepalive set; fails when the address does not
// answer within `limit`.
Result<Socket> connectAddress(const SocketAddress& addr, Duration limit);

// One blocking read of the standard input: the count, 0 at its end, or an error.
Result<std::size_t> readStdin(char* buf, std::size_t size);
// Writes all of `data` to the standard output at once (there is no buffer to flush).
Error writeStdout(std::string_view data);
// Writes all of `data` to the standard error; failures are ignored.
void writeStderr(std::string_view data);

// The path this program was started as: the copy or link a GUI points to, not the file a
// link leads to, since the settings file is looked for beside it. `argv0` is the first
// argument of main().
std::string ownPath(const char* argv0);

// Whether a file's permissions let users other than its owner read it (always false where
// permissions do not work that way).
bool readableByOthers(const std::string& path);

// Reads a whole file. Paths are UTF-8 on every system.
Result<std::string> readTextFile(const std::string& path);

// Separators of the folders in a path, and whether a path is absolute.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
inline bool isAbsolutePath(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || (p.size() > 1 && p[1] == ':');
}
#else
inline constexpr std::string_view kPathSeparators = "/";
inline bool isAbsolutePath(std::string_view p) { return !p.empty() && p[0] == '/'; }
#endif

// Ends the process at once with `status`, whatever other threads are doing (the standard
// input thread may be blocked in a read that nothing can end).
[[noreturn]] void exitNow(int status);

}  // namespace corvane::connect
