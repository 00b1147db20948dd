// Test fixtures: a log capture that can wait for a line, a bridge running in-process on an
// io thread of its own, a blocking TCP client with time limits, and helpers to run one
// coroutine to completion. Everything here cleans up the processes and threads it starts.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/corvane/server.h"

namespace corvane::testing {

using namespace std::chrono_literals;

inline const char* fakeEngine() { return FAKE_ENGINE; }
inline const char* corvaneBin() { return CORVANE_BIN; }

// Collects every log line (message only, prefix cut) while it lives. Captures may overlap
// (a test's own and a fixture's): each one gets every line logged during its life.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Waits until a line containing `needle` has been logged, counting from the start of the
  // capture; returns the line, or nothing after `limit`.
  std::optional<std::string> waitFor(const std::string& needle,
                                     std::chrono::milliseconds limit = 5s);
  // The same for the first line that contains any of `needles`.
  std::optional<std::string> waitForAny(const std::vector<std::string>& needles,
                                        std::chrono::milliseconds limit = 5s);
  // Waits for the bridge's line on the exit of engine `pid` of engine `name` (with an error
  // or cleanly).
  std::optional<std::string> waitForExit(const std::string& name, int pid,
                                         std::chrono::milliseconds limit = 5s);
  // Waits until `count` lines contain `needle`.
  bool waitForCount(const std::string& needle, int count, std::chrono::milliseconds limit = 5s);
  std::vector<std::string> lines();
  int count(const std::string& needle);
  // The lines that contain any of `needles`, in order.
  std::vector<std::string> matching(const std::vector<std::string>& needles);
  // Forgets the lines taken so far.
  void clear();
  // The threads that logged the lines, line for line.
  std::vector<std::thread::id> threads();

  // Called by the logger for every line (prefix and line feed included).
  void take(std::string_view line);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
};

// Runs `task` on `io` until it completes or `limit` passes; returns its result.
template <typename T>
std::optional<T> runFor(asio::io_context& io, asio::awaitable<T> task,
                        std::chrono::milliseconds limit = 10s) {
  std::optional<T> out;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
    done = true;
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(20ms);
  }
  return out;
}

// Runs `io` until `pred` holds or `limit` passes.
bool runUntil(asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds limit = 10s);

// A bridge served from an io thread of its own.
class BridgeThread {
 public:
  // `setup` may change the config and table before start-up. Listen addresses default to
  // 127.0.0.1:0 (any free port).
  explicit BridgeThread(Config cfg, std::vector<EngineSpec> engines);
  // Kills the engines and waits for their exits; a failure of the test when one outlives
  // that.
  ~BridgeThread();
  unsigned short port(std::size_t engine = 0) const { return srv_.boundPorts.at(engine); }
  // The management port once its listener is active ("management listener active" logged);
  // throws when that does not come within `limit`.
  unsigned short mgmtPort(std::chrono::milliseconds limit = 10s);
  Server& server() { return srv_; }
  // Runs `f` on the io thread and waits for it.
  void onIo(const std::function<void()>& f);
  // The pid of the engine in the slot, or -1.
  int enginePid(std::size_t engine = 0);

 private:
  LogCapture log_;
  Server srv_;
  asio::io_context io_;
  std::thread thread_;
};

// An engine table entry that starts the fake engine with `modes` as its arguments.
EngineSpec fakeEngineSpec(std::vector<std::string> modes, std::string name = "fake",
                          std::string listen = "127.0.0.1:0");
// A config for tests: no management port, no idle monitors, short waits.
Config testConfig();

// A blocking TCP client with time limits on every read.
class Client {
 public:
  explicit Client(unsigned short port, const char* host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // The next line with its line feed, or nothing on end of input or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 5s);
  // Reads lines until one equals `line` (without its line feed); false on end or time-out.
  bool readUntil(const std::string& line, std::chrono::milliseconds limit = 5s,
                 std::vector<std::string>* seen = nullptr);
  // Everything up to the end of input, or nothing if it does not end within `limit`.
  std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 5s);
  // True when the peer closes (end of input or reset) within `limit` with no more data
  // than `allowed` bytes.
  bool waitClosed(std::chrono::milliseconds limit = 5s);
  // True when nothing arrives within `limit` and the connection stays open.
  bool quietFor(std::chrono::milliseconds limit);
  void shutdownWrite();
  void reset();  // close with RST
  void close();
  std::string localAddr() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool fill(std::chrono::milliseconds limit);
};

// Reads and discards everything that arrives on a socket, in a thread of its own, counting
// the bytes, until it is destroyed or the input ends: a client that keeps up with a flood.
class Drain {
 public:
  explicit Drain(int fd);
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  std::size_t received();
  // Waits until at least `bytes` have arrived; false after `limit`.
  bool waitFor(std::size_t bytes, std::chrono::milliseconds limit);

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t received_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes the file (parent directories made as needed), with `mode` when given; its path.
  std::string write(const std::string& name, const std::string& contents, int mode = -1) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

bool processAlive(int pid);

// True when urgent data arrives on the socket `fd` within `limit`: the bridge's probe of a
// waiting client that has closed its sending side, which no read of the stream returns.
bool urgentArrives(int fd, std::chrono::milliseconds limit);

// The first lines "fake selfcheck" prints for an engine started the way the daemon starts
// one: its three standard descriptors and nothing else, no signal ignored, none blocked.
inline const std::vector<std::string> kIsolatedEngineSelfcheck = {
    "fds 0 1 2", "sigign 0000000000000000", "sigblk 0000000000000000"};

// A stall that the design causes shows in every sample; a loaded machine delays a few. So
// timing checks hold for the median of samples, measured against the median round trip of
// a plain reply on the same connection in the same run.
inline std::chrono::nanoseconds median(std::vector<std::chrono::nanoseconds> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The median time from sending `request` until `until` has been read, over seven samples,
// on any client with send() and readUntil() (plain or TLS); an hour when `until` never came.
template <class C>
std::chrono::nanoseconds medianRoundTrip(C& c, const std::string& request,
                                         const std::string& until) {
  std::vector<std::chrono::nanoseconds> took;
  for (int i = 0; i < 7; ++i) {
    auto began = std::chrono::steady_clock::now();
    c.send(request);
    if (!c.readUntil(until)) return std::chrono::hours(1);
    took.push_back(std::chrono::steady_clock::now() - began);
  }
  return median(took);
}

// Hands the whole lines buffered in `pending` (without their line feeds) to `take`, in order,
// and removes them from it: true once `take` returned false (the line it was given is removed
// too), false when no whole line is left.
bool takeLines(std::string& pending, const std::function<bool(std::string_view)>& take);

// CPU ticks (user + system) a process has used so far, or -1 when it is gone.
long cpuTicks(int pid);
// Whether process `pid` stops using CPU (three samples in a row without a tick) within a
// minute: an engine held back by its full pipe.
bool cameToAStop(int pid);

}  // namespace corvane::testing
