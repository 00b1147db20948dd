/*
 * Helpers for tests: a log capture fed by one process-wide tap, a bridge server run on its own
 * io_context thread, a blocking TCP client with deadline-bounded reads, a background socket drain,
 * a temporary directory, and /proc probes of other processes. The first LogCapture installs the
 * tap. The tap copies each line into every capture registered in a static list and wakes that
 * capture's waiters. BridgeThread starts the server on the calling thread and runs the io_context
 * on a worker. onIo posts work there and blocks until it has run, so the test reads server state
 * on the thread that owns it. Teardown follows a fixed order: kill the engines, wait for their
 * waiters, stop and join the loop, then drop what still refers to the io_context.
 */
#include "testing/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "io/io_thread.h"
#include "io/net.h"
#include "testing/seam.h"

namespace corvane::testing {

namespace {

// The live captures. The logger's one tap hands every line to each of them; it is set once
// and stays, so that a capture never replaces another's.
std::mutex& capturesMu() {
  static std::mutex mu;
  return mu;
}

// Holds raw pointers. Each capture adds itself on construction and removes itself on destruction,
// both under capturesMu, so the tap never reaches a destroyed capture.
std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> all;
  return all;
}

}  // namespace

LogCapture::LogCapture() {
  static std::once_flag tapSet;
  // The tap calls take() while holding capturesMu, so the lock order is capturesMu then a
  // capture's mu_. A destructor blocks while a line is being delivered.
  std::call_once(tapSet, [] {
    setLogTap([](std::string_view line) {
      std::lock_guard lock(capturesMu());
      for (LogCapture* c : captures()) c->take(line);
    });
  });
  std::lock_guard lock(capturesMu());
  captures().push_back(this);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(capturesMu());
  std::erase(captures(), this);
}

void LogCapture::take(std::string_view line) {
  // Cut "YYYY/MM/DD HH:MM:SS " and the line feed.
  std::string_view msg = line.size() > 20 ? line.substr(20) : line;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
    // threads_ runs parallel to lines_: index i of each describes the same line, so both are
    // cleared together.
    threads_.push_back(std::this_thread::get_id());
  }
  cv_.notify_all();
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
  threads_.clear();
}

std::vector<std::thread::id> LogCapture::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

std::optional<std::string> LogCapture::waitFor(const std::string& needle,
                                               std::chrono::milliseconds limit) {
  return waitForAny({needle}, limit);
}

std::optional<std::string> LogCapture::waitForAny(const std::vector<std::string>& needles,
                                                  std::chrono::milliseconds limit) {
  // The predicate rescans every stored line on each wake, including lines logged before the call,
  // and yields the first matching line in log order. It returns at once when a match already
  // exists and gives nothing on time-out.
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      for (const auto& n : needles) {
        if (l.find(n) != std::string::npos) {
          found = l;
          return true;
        }
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> LogCapture::waitForExit(const std::string& name, int pid,
                                                   std::chrono::milliseconds limit) {
  // The "err=" form matches an exit with any error text after it.
  return waitForAny({fmt::format("engine exited engine={} pid={} err=", name, pid),
                     fmt::format("engine exited cleanly engine={} pid={}", name, pid)},
                    limit);
}

bool LogCapture::waitForCount(const std::string& needle, int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    int c = 0;
    for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
    return c >= n;
  });
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

int LogCapture::count(const std::string& needle) {
  std::lock_guard lock(mu_);
  int c = 0;
  for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
  return c;
}

std::vector<std::string> LogCapture::matching(const std::vector<std::string>& needles) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    for (const auto& n : needles) {
      if (l.find(n) != std::string::npos) {
        out.push_back(l);
        // The break keeps a line that matches several needles from being added more than once.
        break;
      }
    }
  }
  return out;
}

bool runUntil(asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds limit) {
  // After run returns for lack of work, the io_context stays stopped until restarted. The
  // predicate is checked before each step, so a true predicate returns without running anything.
  // Each step runs at most one handler or waits 10 ms, so the deadline can be overrun by one
  // handler.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(10ms);
  }
  return true;
}

Config testConfig() {
  Config cfg;
  // Port 0 lets the system pick a free port.
  cfg.listen = "127.0.0.1:0";
  cfg.mgmtListen = "";
  cfg.engineIdleWait = Duration::zero();
  cfg.idleExitWait = Duration::zero();
  cfg.shutdownWait = std::chrono::seconds(2);
  cfg.readyWait = std::chrono::seconds(3);
  cfg.authWait = std::chrono::seconds(2);
  cfg.mgmtReadWait = std::chrono::seconds(2);
  cfg.authTokenEnv = "CORVANE_TEST_TOKEN_UNSET";
  return cfg;
}

EngineSpec fakeEngineSpec(std::vector<std::string> modes, std::string name, std::string listen) {
  EngineSpec e;
  e.name = std::move(name);
  e.listenAddr = std::move(listen);
  e.port = listenPort(e.listenAddr);
  e.lc0Path = fakeEngine();
  e.execPathLabel = e.lc0Path;
  // An empty mode list becomes {"plain"}, and the modes become the fake engine's static arguments.
  if (modes.empty()) modes.push_back("plain");
  e.staticArgs = std::move(modes);
  e.useStaticArgs = true;
  return e;
}

BridgeThread::BridgeThread(Config cfg, std::vector<EngineSpec> engines) : io_(1) {
  ::signal(SIGPIPE, SIG_IGN);
  srv_.cfg = std::move(cfg);
  srv_.engines = std::move(engines);
  // startServer runs on the constructing thread. On error the constructor throws before the worker
  // exists, and io_ never runs.
  Error err = startServer(io_, srv_);
  if (err) throw std::runtime_error(err.message());
  thread_ = std::thread([this] {
    IoThreadScope ioThread;
    // The work guard keeps run() from returning while idle, so only io_.stop() ends the worker.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

BridgeThread::~BridgeThread() {
  // Kill every live engine and wait until its waiter has collected the exit, so that no
  // child outlives the test.
  std::vector<std::shared_ptr<RunningEngine>> live;
  onIo([&] {
    for (auto& rt : srv_.runtimes) {
      if (auto r = rt->current()) {
        ::kill(r->cmd.pid, SIGKILL);
        live.push_back(r);
      }
    }
  });
  if (!live.empty()) {
    // The promise is shared because, after a time-out, the completion handler can still run once
    // this frame has moved on.
    auto collected = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        io_,
        [](std::vector<std::shared_ptr<RunningEngine>> runs) -> asio::awaitable<void> {
          for (auto& r : runs) co_await r->done.wait();
        }(live),
        [collected](std::exception_ptr) { collected->set_value(); });
    // A stuck engine is reported as a failure, but teardown continues.
    if (collected->get_future().wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "an engine of the bridge outlived the test";
    }
  }
  int left = 0;
  onIo([&] {
    for (auto& rt : srv_.runtimes) left += rt->current() != nullptr;
  });
  EXPECT_EQ(left, 0) << "engines still in their slots at the end of the test";
  // Releases the test thread's references before the loop stops.
  live.clear();
  io_.stop();
  thread_.join();
  // Whatever still holds a timer of this io_context must go before it does: the processes
  // left in the slots, whose frames, destroyed with the io_context, hold the last references.
  // The queues of waiting sessions are forgotten, so that a lock let go of while those frames
  // are destroyed wakes none of them.
  for (auto& rt : srv_.runtimes) {
    rt->run.reset();
    TestSeam::abandonWaiters(rt->sessionMu);
  }
}

unsigned short BridgeThread::mgmtPort(std::chrono::milliseconds limit) {
  // log_ has been collecting since construction, so a line logged before this call still counts.
  // The method throws on time-out or when the port reads 0.
  if (!log_.waitFor("management listener active", limit)) {
    throw std::runtime_error("the management listener never became active");
  }
  unsigned short p = 0;
  onIo([&] { p = srv_.mgmtPort; });
  if (p == 0) throw std::runtime_error("the management listener is active without a port");
  return p;
}

void BridgeThread::onIo(const std::function<void()>& f) {
  // Capturing by reference is sound because the caller blocks until f has run. Calling onIo from
  // the io thread would deadlock, since the loop could not run the posted handler.
  std::promise<void> done;
  asio::post(io_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

int BridgeThread::enginePid(std::size_t engine) {
  int pid = -1;
  onIo([&] {
    // Gives -1 when the slot holds no running engine.
    if (auto r = srv_.runtimes.at(engine)->current()) pid = r->cmd.pid;
  });
  return pid;
}

Client::Client(unsigned short port, const char* host) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A host containing ':' is taken as IPv6. A failed connect leaves fd_ at -1, and every later
  // operation then does nothing or reports failure.
  if (std::string(host).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() { close(); }

void Client::send(const std::string& bytes) {
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. On any error the rest of
    // the bytes is dropped silently.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

bool Client::fill(std::chrono::milliseconds limit) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // An orderly close and a receive error both set eof_, and eof_ stays set.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Client::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      // Unlike Child::readLine, the line keeps its line feed. A fragment without one is never
      // returned here; readToEnd returns it.
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

bool Client::readUntil(const std::string& want, std::chrono::milliseconds limit,
                       std::vector<std::string>* seen) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each readLine checks its buffer before waiting 1 ms, so lines already buffered are still
    // examined after the deadline.
    auto line = readLine(std::max(left, 1ms));
    if (!line) return false;
    std::string text = *line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (seen) seen->push_back(text);
    if (text == want) return true;
  }
}

std::optional<std::string> Client::readToEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    fill(left);
  }
  std::string out;
  // Returns everything still buffered, including a partial last line. On time-out, buf_ is left
  // intact.
  out.swap(buf_);
  return out;
}

bool Client::waitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Data that arrives while waiting is kept in buf_.
    fill(left);
  }
  return true;
}

bool Client::quietFor(std::chrono::milliseconds limit) {
  // Fails at once when data is already buffered or the peer has closed. A close arriving during
  // the wait makes poll report readable, which also gives false.
  if (!buf_.empty() || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

bool urgentArrives(int fd, std::chrono::milliseconds limit) {
  // On TCP, POLLPRI reports out-of-band data.
  pollfd p{fd, POLLPRI, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLPRI);
}

void Client::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close discard unsent data and send a reset instead of a FIN.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fd_ = -1;
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Client::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  unsigned short port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

Drain::Drain(int fd) : fd_(fd) {
  thread_ = std::thread([this] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll bounds how long the destructor waits for the stop flag to be seen.
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // The thread ends on EOF or error, after which received() stops growing and waitFor can only
      // time out. The descriptor is not closed here.
      if (n <= 0) return;
      {
        std::lock_guard lock(mu_);
        received_ += static_cast<std::size_t>(n);
      }
      cv_.notify_all();
    }
  });
}

Drain::~Drain() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
}

std::size_t Drain::received() {
  std::lock_guard lock(mu_);
  return received_;
}

bool Drain::waitFor(std::size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return received_ >= bytes; });
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure path_ is empty and the destructor removes
  // nothing.
  path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& contents, int mode) const {
  // Parent directories are created, so a name may contain subdirectories. A negative mode keeps
  // the default permissions.
  std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
  std::ofstream(file(name), std::ios::binary) << contents;
  if (mode >= 0) ::chmod(file(name).c_str(), static_cast<mode_t>(mode));
  return file(name);
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signal 0 only checks whether the pid exists, so a zombie still counts as alive.
bool processAlive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Feeds each complete line, without its line feed, to take. When take returns false, the lines up
// to and including that one are erased and the result is true. Otherwise every complete line is
// erased and the fragment is kept: "a\nb\nc" leaves "c" and gives false.
bool takeLines(std::string& pending, const std::function<bool(std::string_view)>& take) {
  std::size_t start = 0;
  for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos;) {
    std::string_view line(pending.data() + start, lf - start);
    start = lf + 1;
    if (!take(line)) {
      pending.erase(0, start);
      return true;
    }
  }
  pending.erase(0, start);
  return false;
}

long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after ')' are numbered from 3, the state. Fields 14 and 15 are user and system time in
  // clock ticks.
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

bool cameToAStop(int pid) {
  long ticks = cpuTicks(pid);
  int still = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Requires three unchanged samples in a row, about 600 ms without CPU use, and gives up after 60
  // s.
  while (still < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);  // sampling another process's CPU clock
    long now = cpuTicks(pid);
    still = now == ticks ? still + 1 : 0;
    ticks = now;
  }
  return still == 3;
}

}  // namespace corvane::testing
