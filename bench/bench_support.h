// Plumbing for the benchmark: child processes, loopback TCP clients, a line reader with
// deadlines over any descriptor, and readings from /proc. Everything is blocking and runs
// on the benchmark's one thread. A failure throws BenchFailure; the RAII owners (Fd, Child)
// close descriptors and stop processes on the way out, so nothing outlives the benchmark.
#pragma once

#include <sys/types.h>

#include <memory>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A started process. With `pipes`, in() is the write end of its standard input and out()
// the read end of its standard output; otherwise both are /dev/null. Standard error goes to
// `stderrPath` (or /dev/null when empty). Signals are at their defaults in the child.
// Dropping a Child stops it and reaps it: one with pipes gently (see stop()), as an engine
// ends at the end of its input; one without (a server) at once with terminate().
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes, const std::string& stderrPath);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pipes_) {
      stop();
    } else {
      terminate();
    }
  }

  pid_t pid() const { return pid_; }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  // True once the process has ended (it is reaped then).
  bool exited();
  // Closes its standard input and gives it a second to exit, then SIGTERM, then SIGKILL.
  void stop();
  // SIGTERM at once, SIGKILL after two seconds; reaps it.
  void terminate();

 private:
  bool waitFor(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  bool pipes_;
  Fd in_, out_;
};

// A TLS client connection over a connected socket, made with OpenSSL: the handshake is done
// at construction (no certificate check: the benchmark measures, it does not trust) and the
// object owns the socket and the session. Throws BenchFailure when the handshake fails.
class TlsConn {
 public:
  explicit TlsConn(Fd sock);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  int fd() const { return sock_.get(); }
  ::ssl_st* ssl() const { return ssl_; }

 private:
  Fd sock_;
  ::ssl_st* ssl_ = nullptr;
};

// Writes and reads lines on a pair of descriptors (one socket, or the two ends of a pipe),
// or on a TLS connection (every send one record). Reads wait with poll(2) up to a deadline;
// every wait that runs out, and the end of the input, throws BenchFailure naming `what`.
class LineIo {
 public:
  LineIo(int readFd, int writeFd, std::string what, std::size_t bufferSize = 256 * 1024);
  LineIo(TlsConn& tls, std::string what, std::size_t bufferSize = 256 * 1024);
  void send(std::string_view data);
  // The next line without its line feed; valid until the next read.
  std::string_view readLine(Clock::time_point deadline);
  // Reads lines until one equals `line`.
  void expect(std::string_view line, Clock::time_point deadline);
  // Reads until `lines` line feeds have gone by; returns the bytes read. The last line
  // read is kept in lastLine().
  std::size_t skipLines(long lines, Clock::time_point deadline);
  const std::string& lastLine() const { return last_; }
  // Reads everything up to the end of the input.
  std::string readToEnd(Clock::time_point deadline);
  // Whether a line is already buffered or readable right now (no wait).
  bool readable();

 private:
  void fill(Clock::time_point deadline);
  // One read into the buffer: bytes read, 0 at the end of input, -1 to wait again.
  long readSome();
  int rfd_, wfd_;
  ::ssl_st* ssl_ = nullptr;
  std::string what_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string last_;
  bool eof_ = false;
};

Clock::time_point after(std::chrono::milliseconds d);
std::int64_t elapsedNs(Clock::time_point start);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY.
Fd connectLoopback(int port);
// A non-blocking listener on 127.0.0.1 with room for a storm of connections; sets `port`.
Fd listenLoopback(int& port);
// Whether something listens on 127.0.0.1:port (read from /proc/net/tcp, no connection).
bool listening(int port);
// How many connections to the listener on 127.0.0.1:port wait to be accepted.
long acceptQueue(int port);
// Raises the soft limit on open descriptors to `want` (or the hard limit); returns it.
long raiseFdLimit(long want);
// The first executable called `name` on PATH.
std::optional<std::string> findOnPath(const std::string& name);

// Readings of a live process: resident memory in KiB (VmRSS), open descriptors, and CPU
// time used so far (user + system) in nanoseconds.
long rssKiB(pid_t pid);
// The peak resident set (VmHWM) of the process so far.
long hwmKiB(pid_t pid);
// Waits until the process has no children left (its own threads' children included).
void waitChildless(pid_t pid, Clock::time_point deadline);
long fdCount(pid_t pid);
std::int64_t cpuNs(pid_t pid);

// The one-minute load average, as /proc/loadavg prints it.
std::string loadAverage();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
int countOccurrences(std::string_view haystack, std::string_view needle);

// Median and 99th percentile (nearest rank) of samples in nanoseconds, as microseconds.
struct Spread {
  double medianUs = 0;
  double p99Us = 0;
};
Spread spreadOf(std::vector<std::int64_t> samplesNs);
double medianOf(std::vector<double> v);

}  // namespace corvane::bench
