/*
 * Starts and stops benchmark processes, opens loopback TCP and TLS clients, reads lines under
 * deadlines, takes readings from /proc, and sums up timing samples. Child uses posix_spawn and
 * hands the parent ends of its pipes to Fd owners; those descriptors, or a socket from
 * connectLoopback wrapped in TlsConn, feed a LineIo. LineIo keeps unread bytes in buf_ between
 * begin_ and end_, and every read method advances begin_ through that window, so views it returns
 * last only until the next read. Errors throw BenchFailure with the errno text or the OpenSSL
 * reason.
 */
#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::bench {

namespace {

// Must run right after the failing call, since it reads errno only while building the message and
// any call in between could overwrite it.
[[noreturn]] void failErrno(const std::string& what) {
  throw BenchFailure(what + ": " + std::strerror(errno));
}

// Port 0 lets the kernel pick a free port at bind.
sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

// The self check keeps reset() from closing the descriptor this object is about to take back.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// Ownership passes to the caller, who must close the returned descriptor; this object then holds
// -1.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// All signals go back to their default actions and the mask is cleared, so the child inherits
// neither ignored nor blocked signals from the benchmark.
Child::Child(const std::vector<std::string>& argv, bool pipes, const std::string& stderrPath)
    : pipes_(pipes) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipes) {
    // The pipes are close-on-exec, so only the dup2 copies on 0 and 1 survive exec and the child
    // holds none of the parent's ends.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) failErrno("pipe2");
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // A stderr file is truncated at each start and created with mode 0644.
  const char* errPath = stderrPath.empty() ? "/dev/null" : stderrPath.c_str();
  posix_spawn_file_actions_addopen(&fa, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path (findOnPath gives one); it returns
  // an error number instead of setting errno.
  int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends, so each side sees end of input once the other closes; this
  // runs before the rc check, so in_ and out_ own the pipes even when the spawn failed.
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = Fd(inPipe[1]);
    out_ = Fd(outPipe[0]);
  }
  if (rc != 0) {
    pid_ = -1;
    throw BenchFailure("start " + argv[0] + ": " + std::strerror(rc));
  }
}

// WNOHANG makes this a poll. ECHILD counts as ended because the process is already reaped, and
// pid_ = -1 makes later calls return true without waitpid.
bool Child::exited() {
  if (pid_ < 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

// Checks every 2 ms, so it may return up to about 2 ms after the process ends.
bool Child::waitFor(std::chrono::milliseconds limit) {
  auto deadline = after(limit);
  while (!exited()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Closing standard input is the end of input that an engine such as echo_engine exits on; out_
// stays open unless terminate() runs.
void Child::stop() {
  in_.reset();
  if (pid_ < 0) return;
  if (waitFor(std::chrono::seconds(1))) return;
  terminate();
}

// After SIGKILL, the blocking waitpid reaps the process so no zombie is left.
void Child::terminate() {
  in_.reset();
  out_.reset();
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (waitFor(std::chrono::seconds(2))) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// One context is built on first use and shared by every connection. Because read-ahead is on, SSL
// may hold decrypted bytes that fill() must look for before polling.
TlsConn::TlsConn(Fd sock) : sock_(std::move(sock)) {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // Whole records in one read(2), as a client on an event loop reads them, rather than
    // a header and then a body.
    SSL_CTX_set_read_ahead(c, 1);
    return c;
  }();
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, sock_.get());
  // On a blocking socket SSL_connect finishes the handshake or fails; ERR_get_error gives the
  // oldest queued error.
  if (SSL_connect(ssl_) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw BenchFailure(std::string("TLS handshake failed: ") + reason);
  }
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

LineIo::LineIo(int readFd, int writeFd, std::string what, std::size_t bufferSize)
    : rfd_(readFd), wfd_(writeFd), what_(std::move(what)), buf_(bufferSize) {}

LineIo::LineIo(TlsConn& tls, std::string what, std::size_t bufferSize)
    : rfd_(tls.fd()), wfd_(tls.fd()), ssl_(tls.ssl()), what_(std::move(what)), buf_(bufferSize) {}

// Reads into the free space after end_. Over TLS, close-notify, a syscall error and a protocol
// error all count as end of input, so fill() reports them as the end of input.
long LineIo::readSome() {
  if (!ssl_) {
    ssize_t n = ::read(rfd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    if (n < 0) failErrno("read from " + what_);
    return n;
  }
  int n = SSL_read(ssl_, buf_.data() + end_, static_cast<int>(buf_.size() - end_));
  if (n > 0) return n;
  int err = SSL_get_error(ssl_, n);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return -1;
  if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) return 0;
  return -1;
}

// After the TLS loop data is empty, so the plain write loop runs only without TLS; both loops
// carry on after short writes.
void LineIo::send(std::string_view data) {
  while (ssl_ && !data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) throw BenchFailure("TLS write to " + what_ + " failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
  while (!data.empty()) {
    ssize_t n = ::write(wfd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("write to " + what_);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Compacts only when the buffer is full or fully read. Example: size 8, begin_ 6, end_ 8 moves two
// bytes to the front, giving begin_ 0 and end_ 2. A buffer still full after that (one line fills
// it) doubles.
void LineIo::fill(Clock::time_point deadline) {
  if (eof_) throw BenchFailure("end of input from " + what_);
  if (begin_ > 0 && (end_ == buf_.size() || begin_ == end_)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    // Rounds down to milliseconds; the +1 on the poll timeout makes a sub-millisecond remainder
    // wait instead of spinning at zero, and a poll timeout loops back to the deadline check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) throw BenchFailure("timed out reading from " + what_);
    // Bytes the TLS session has decrypted already are not on the socket any more.
    if (!ssl_ || !SSL_has_pending(ssl_)) {
      pollfd p{rfd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failErrno("poll " + what_);
      if (r == 0) continue;
    }
    long n = readSome();
    if (n < 0) continue;
    // eof_ is sticky, so every later fill() throws at once.
    if (n == 0) {
      eof_ = true;
      throw BenchFailure("end of input from " + what_);
    }
    end_ += static_cast<size_t>(n);
    return;
  }
}

// The view points into buf_. Example: "ab\ncd" with begin_ 0 returns "ab" and moves begin_ to 3;
// after a fill, start is recomputed because the buffer may have moved.
std::string_view LineIo::readLine(Clock::time_point deadline) {
  for (;;) {
    const char* start = buf_.data() + begin_;
    if (const void* lf = std::memchr(start, '\n', end_ - begin_)) {
      size_t len = static_cast<const char*>(lf) - start;
      begin_ += len + 1;
      return std::string_view(start, len);
    }
    fill(deadline);
  }
}

// Lines that don't match are thrown away; one trailing CR is dropped so lines ending in CRLF
// match.
void LineIo::expect(std::string_view line, Clock::time_point deadline) {
  for (;;) {
    std::string_view got = readLine(deadline);
    if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
    if (got == line) return;
  }
}

std::size_t LineIo::skipLines(long lines, Clock::time_point deadline) {
  std::size_t bytes = 0;
  while (lines > 0) {
    const char* p = buf_.data() + begin_;
    const char* end = buf_.data() + end_;
    while (lines > 0) {
      const void* lf = std::memchr(p, '\n', end - p);
      if (!lf) break;
      const char* next = static_cast<const char*>(lf) + 1;
      if (lines == 1) last_.assign(p, next - 1);
      bytes += next - p;
      p = next;
      --lines;
    }
    // begin_ is saved before fill() because compaction works from it.
    begin_ = p - buf_.data();
    if (lines > 0) fill(deadline);
  }
  return bytes;
}

// Emptying the window lets fill() use the whole buffer without a memmove; eof_ tells the end of
// input apart from a timeout, which is rethrown.
std::string LineIo::readToEnd(Clock::time_point deadline) {
  std::string out;
  for (;;) {
    out.append(buf_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    try {
      fill(deadline);
    } catch (const BenchFailure&) {
      if (eof_) return out;
      throw;
    }
  }
}

// A readable descriptor may hold only part of a line, or the end of input, so true does not
// promise that readLine won't wait.
bool LineIo::readable() {
  if (std::memchr(buf_.data() + begin_, '\n', end_ - begin_)) return true;
  if (ssl_ && SSL_has_pending(ssl_)) return true;
  pollfd p{rfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Clock::time_point after(std::chrono::milliseconds d) { return Clock::now() + d; }

std::int64_t elapsedNs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

int freePort() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) failErrno("socket");
  sockaddr_in sa = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) failErrno("bind");
  socklen_t len = sizeof sa;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    failErrno("getsockname");
  }
  return ntohs(sa.sin_port);
}

// Only EINTR is retried; a refused connection throws at once.
Fd connectLoopback(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) failErrno("socket");
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa = loopback(port);
  for (;;) {
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
    if (errno != EINTR) failErrno("connect 127.0.0.1:" + std::to_string(port));
  }
}

Fd listenLoopback(int& port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) failErrno("socket");
  sockaddr_in sa = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) failErrno("bind");
  // Linux caps the backlog at net.core.somaxconn.
  if (::listen(s.get(), 4096) != 0) failErrno("listen");
  socklen_t len = sizeof sa;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    failErrno("getsockname");
  }
  port = ntohs(sa.sin_port);
  return s;
}

namespace {

// The line of /proc/net/tcp for the listening socket on 127.0.0.1:port, split into fields.
std::optional<std::vector<std::string>> listenEntry(int port) {
  std::ifstream in("/proc/net/tcp");
  char want[32];
  // /proc/net/tcp prints ports as four upper-case hex digits, e.g. 8080 as "1F90"; only IPv4
  // sockets are listed there.
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; f.size() < 5 && fields >> x;) f.push_back(x);
    // f[3] is the state column, where 0A is TCP_LISTEN; only the first five columns are read.
    if (f.size() == 5 && f[1] == want && f[3] == "0A") return f;
  }
  return std::nullopt;
}

}  // namespace

bool listening(int port) { return listenEntry(port).has_value(); }

long acceptQueue(int port) {
  auto f = listenEntry(port);
  if (!f) throw BenchFailure("nothing listens on 127.0.0.1:" + std::to_string(port));
  // "tx_queue:rx_queue"; for a listening socket rx_queue counts connections not accepted yet.
  size_t colon = (*f)[4].find(':');
  // Parsed as hex, e.g. "00000000:00000003" gives 3.
  return std::strtol((*f)[4].c_str() + colon + 1, nullptr, 16);
}

// The limit is never lowered, and it is reread after setrlimit so the return is what the kernel
// holds even when the raise fails.
long raiseFdLimit(long want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t target = static_cast<rlim_t>(want);
  if (rl.rlim_max != RLIM_INFINITY && target > rl.rlim_max) target = rl.rlim_max;
  if (rl.rlim_cur < target) {
    rl.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t begin = 0;
  // An empty element means the current directory, and the <= bound makes a trailing colon yield
  // one. Example: "/a::/b" tries /a, . and /b.
  while (begin <= dirs.size()) {
    size_t colon = dirs.find(':', begin);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(begin, colon - begin);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    begin = colon + 1;
  }
  return std::nullopt;
}

namespace {

// Matches "Field:" at the start of a line; strtol skips the padding and the kB suffix is ignored.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  throw BenchFailure("no " + field + " for pid " + std::to_string(pid));
}

}  // namespace

long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

long hwmKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

void waitChildless(pid_t pid, Clock::time_point deadline) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  // A missing file reads as empty, so a process that is gone counts as childless; the file is
  // polled every 200 µs.
  while (readFile(path).find_first_not_of(" \n") != std::string::npos) {
    if (Clock::now() > deadline) throw BenchFailure("children of " + std::to_string(pid) + " stay");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

long fdCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) failErrno("opendir " + dir);
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::int64_t cpuNs(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is used because the command name may hold spaces or parentheses; +2 skips ") ".
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) throw BenchFailure("bad /proc stat for " + std::to_string(pid));
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at number 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Converts clock ticks: with hz 100, 250 ticks become 2,500,000,000 ns.
  return (utime + stime) * (1000000000LL / hz);
}

std::string loadAverage() {
  std::string text = readFile("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also leaves the stream bad, so it throws here too.
  if (!out) throw BenchFailure("write " + path);
}

// Matches don't overlap: "aaaa" holds "aa" twice. An empty needle counts haystack.size()+1
// positions.
int countOccurrences(std::string_view haystack, std::string_view needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Samples come by value, so sorting leaves the caller's vector alone. The median is the lower one
// (n 4 picks index 1). For p99, n 10 gives rank ceil(9.9) = 10, index 9; n 1 gives index 0.
Spread spreadOf(std::vector<std::int64_t> samplesNs) {
  Spread s;
  if (samplesNs.empty()) return s;
  std::sort(samplesNs.begin(), samplesNs.end());
  size_t n = samplesNs.size();
  s.medianUs = samplesNs[(n - 1) / 2] / 1000.0;
  size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99Us = samplesNs[std::max<size_t>(rank, 1) - 1] / 1000.0;
  return s;
}

// Also the lower median; empty input gives 0.
double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

}  // namespace corvane::bench
