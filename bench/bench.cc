// corvane_bench: measures the bridge built from this tree against a direct pipe to the engine
// and against socat relaying TCP to the engine, side by side in one run:
//   1. round trips "isready" -> "readyok" in one session;
//   2. session set-up (connect, "isready", "readyok", close), the bridge's warm engine against
//      socat starting an engine per connection, with the echo engine and with Stockfish;
//   3. throughput of "info" lines from an engine that floods its output;
//   4. the bridge's memory at rest and with many clients and management connections, the
//      management "query" latency meanwhile, and every waiting client served in turn.
// It prints a table and checks the figures against the targets in docs/PERFORMANCE.md. Only
// functional failures (a missing reply, a process that dies) make it exit non-zero; missed
// targets are reported, not fatal. A second bridge with TLS on its engine port (a certificate
// made with the openssl command line) runs beside the first for the round trips and set-up
// over TLS. `--smoke` runs every step with tiny counts.
#include <fmt/format.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "report.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;

void smokeCounts(Settings& s) {
  s.latency = 50;
  s.warmup = 5;
  s.sessions = 10;
  s.pausedSessions = 3;
  s.stockfishSessions = 3;
  s.socatStockfishSessions = 1;
  s.lines = 2000;
  s.floodRuns = 1;
  s.clients = 20;
  s.mgmtConns = 5;
  s.queries = 5;
  s.storms = 1;
  s.replyWait = 20s;
}

void usage() {
  fmt::print(stderr,
             "usage: corvane_bench [--smoke] [--latency=N] [--warmup=N] [--sessions=N]\n"
             "         [--paused-sessions=N] [--stockfish-sessions=N]\n"
             "         [--socat-stockfish-sessions=N] [--lines=N]\n"
             "         [--flood-runs=N] [--clients=N] [--mgmt-conns=N] [--queries=N] [--storms=N]\n"
             "         [--corvane=PATH] [--echo-engine=PATH] [--stockfish=PATH|none]\n"
             "         [--socat=PATH|none] [--floor-relay=PATH|none]\n"
             "         [--corvane-connect=PATH|none] [--openssl=PATH|none]\n");
}

std::optional<Settings> parseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--smoke") smokeCounts(s);
  }
  std::map<std::string, int*> ints = {{"latency", &s.latency},
                                      {"warmup", &s.warmup},
                                      {"sessions", &s.sessions},
                                      {"paused-sessions", &s.pausedSessions},
                                      {"stockfish-sessions", &s.stockfishSessions},
                                      {"socat-stockfish-sessions", &s.socatStockfishSessions},
                                      {"flood-runs", &s.floodRuns},
                                      {"clients", &s.clients},
                                      {"mgmt-conns", &s.mgmtConns},
                                      {"queries", &s.queries},
                                      {"storms", &s.storms}};
  std::map<std::string, std::string*> texts = {{"corvane", &s.corvane},
                                               {"echo-engine", &s.echoEngine},
                                               {"stockfish", &s.stockfish},
                                               {"socat", &s.socat},
                                               {"floor-relay", &s.floorRelay},
                                               {"corvane-connect", &s.connect},
                                               {"openssl", &s.openssl}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") continue;
    size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) return std::nullopt;
    std::string name = a.substr(2, eq - 2), value = a.substr(eq + 1);
    if (name == "lines") {
      s.lines = std::atol(value.c_str());
    } else if (ints.count(name)) {
      *ints[name] = std::atoi(value.c_str());
    } else if (texts.count(name)) {
      *texts[name] = value;
    } else {
      return std::nullopt;
    }
  }
  if (s.latency < 1 || s.sessions < 1 || s.lines < 1 || s.floodRuns < 1 || s.clients < 2 ||
      s.queries < 1 || s.mgmtConns < 0 || s.stockfishSessions < 1 || s.socatStockfishSessions < 1 ||
      s.pausedSessions < 1 || s.storms < 1) {
    return std::nullopt;
  }
  return s;
}

void progress(const std::string& what) { fmt::print(stderr, "corvane_bench: {}\n", what); }

// The bridge under test, started from the built binary with a profiles file naming the echo
// engine (and Stockfish when present). Its log goes to a file in `dir`.
struct Bridge {
  int echoPort = 0, stockfishPort = 0, mgmtPort = 0;
  std::vector<std::string> extraArgs;  // added to the command line (the TLS files)
  std::string logPath;
  std::unique_ptr<Child> proc;

  // A port chosen free can be taken by someone else before the bridge binds it: then the
  // start is tried again with new ports.
  void start(const Settings& s, const std::string& dir, bool withStockfish) {
    for (int attempt = 1;; ++attempt) {
      std::string failure = tryStart(s, dir, withStockfish);
      if (failure.empty()) return;
      bool portTaken = failure.find("ddress already in use") != std::string::npos;
      if (!portTaken || attempt == 3) throw BenchFailure(failure);
      proc.reset();
    }
  }

  // Empty once the bridge listens on every port, or what went wrong.
  std::string tryStart(const Settings& s, const std::string& dir, bool withStockfish) {
    echoPort = freePort();
    mgmtPort = freePort();
    std::string profiles = fmt::format("echo {} {} bench\n", echoPort, s.echoEngine);
    if (withStockfish) {
      stockfishPort = freePort();
      profiles += fmt::format("stockfish {} {} bench\n", stockfishPort, s.stockfish);
    }
    std::string profilesPath = dir + "/profiles.conf";
    writeFile(profilesPath, profiles);
    logPath = dir + "/corvane.log";
    std::vector<std::string> argv{s.corvane, "-listen", "127.0.0.1:0", "-mgmt-listen",
                                  fmt::format("127.0.0.1:{}", mgmtPort), "-profiles", profilesPath};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    proc = std::make_unique<Child>(argv, false, logPath);
    const int listeners = withStockfish ? 2 : 1;
    auto deadline = after(s.replyWait);
    for (;;) {
      std::string log = readFile(logPath);
      if (countOccurrences(log, "uci listener active") == listeners &&
          countOccurrences(log, "management listener active") == 1) {
        return "";
      }
      if (log.find("management listener disabled") != std::string::npos) {
        return "corvane could not listen for management; its log:\n" + log;
      }
      if (proc->exited()) return "corvane exited at start-up; its log:\n" + log;
      if (Clock::now() > deadline) return "corvane did not start; its log:\n" + log;
      std::this_thread::sleep_for(2ms);
    }
  }
  pid_t pid() const { return proc->pid(); }
  void checkAlive() const {
    if (proc->exited()) throw BenchFailure("corvane died; its log:\n" + readFile(logPath));
  }
};

// A relay listening on a free loopback port (stored in `port`), started from the command
// line `argvFor(port)` gives. A port taken before the relay binds it is replaced, as for the
// bridge.
std::unique_ptr<Child> startRelay(const Settings& s, const std::string& name,
                                  const std::function<std::vector<std::string>(int)>& argvFor,
                                  int& port) {
  for (int attempt = 1;; ++attempt) {
    port = freePort();
    auto proc = std::make_unique<Child>(argvFor(port), false, "");
    auto deadline = after(s.replyWait);
    while (!listening(port)) {
      if (proc->exited()) break;
      if (Clock::now() > deadline) throw BenchFailure(name + " did not start listening");
      std::this_thread::sleep_for(2ms);
    }
    if (!proc->exited()) return proc;
    if (attempt == 3) throw BenchFailure(name + " exited at start-up");
  }
}

// socat relaying a free loopback port to a new engine process per connection.
std::unique_ptr<Child> startSocat(const Settings& s, const std::string& engine, int& port) {
  return startRelay(
      s, "socat",
      [&](int p) {
        return std::vector<std::string>{
            s.socat,
            fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,nodelay,backlog=1024", p),
            "EXEC:" + engine};
      },
      port);
}

// The floor relay (bench/floor_relay.cc) with one echo engine kept between clients.
std::unique_ptr<Child> startFloorRelay(const Settings& s, int& port) {
  return startRelay(
      s, "the floor relay",
      [&](int p) {
        return std::vector<std::string>{s.floorRelay, std::to_string(p), s.echoEngine, "bench"};
      },
      port);
}

// The TCP relays measured beside the bridge; a port is 0 when that relay is not run.
struct Relays {
  int socat = 0;
  int floor = 0;
  pid_t floorPid = 0;  // for its CPU time
  int tls = 0;  // the TLS bridge's echo port
};

// One path to the echo engine (a pipe, the bridge or socat) and the samples taken on it.
// The paths take turns, sample by sample, so that other work on the machine falls on all
// of them alike.
struct Path {
  std::string name;
  std::unique_ptr<Child> engine;  // a direct pipe's engine
  Fd conn;                        // or a connection
  std::unique_ptr<TlsConn> tls;   // or a TLS connection
  std::unique_ptr<LineIo> io;
  std::vector<std::int64_t> samples;
  std::vector<double> rates;
};

std::unique_ptr<Path> pipePath(const Settings& s) {
  auto p = std::make_unique<Path>();
  p->name = "echo engine pipe";
  p->engine = std::make_unique<Child>(std::vector<std::string>{s.echoEngine, "bench"}, true, "");
  p->io = std::make_unique<LineIo>(p->engine->out(), p->engine->in(), p->name);
  return p;
}

std::unique_ptr<Path> tcpPath(int port, const std::string& name) {
  auto p = std::make_unique<Path>();
  p->name = name;
  p->conn = connectLoopback(port);
  p->io = std::make_unique<LineIo>(p->conn.get(), p->conn.get(), name);
  return p;
}

std::unique_ptr<Path> tlsPath(int port, const std::string& name) {
  auto p = std::make_unique<Path>();
  p->name = name;
  p->tls = std::make_unique<TlsConn>(connectLoopback(port));
  p->io = std::make_unique<LineIo>(*p->tls, name);
  return p;
}

void roundTrip(LineIo& io, const Settings& s) {
  io.send("isready\n");
  io.expect("readyok", after(s.replyWait));
}

// One session: connect, "isready", "readyok", close. Returns its duration.
std::int64_t oneSession(int port, const Settings& s, const std::string& what) {
  auto t0 = Clock::now();
  Fd conn = connectLoopback(port);
  LineIo io(conn.get(), conn.get(), what, 4096);
  roundTrip(io, s);
  conn.reset();
  return elapsedNs(t0);
}

// The same over TLS: connect, handshake, "isready", "readyok", close.
std::int64_t oneTlsSession(int port, const Settings& s, const std::string& what) {
  auto t0 = Clock::now();
  TlsConn conn(connectLoopback(port));
  LineIo io(conn, what, 4096);
  roundTrip(io, s);
  return elapsedNs(t0);
}

// `count` sessions one after another, each after `pause` (none: back to back).
Spread sessions(int port, int count, std::chrono::milliseconds pause, const Settings& s,
                const std::string& what, bool tls = false) {
  std::vector<std::int64_t> samples;
  for (int i = 0; i < count; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    samples.push_back(tls ? oneTlsSession(port, s, what) : oneSession(port, s, what));
  }
  return spreadOf(std::move(samples));
}

// One flood of s.lines lines: returns lines per second and adds the bytes per line.
double floodOnce(LineIo& io, const Settings& s, long lines, double* bytesPerLine) {
  auto t0 = Clock::now();
  io.send(fmt::format("flood {}\n", lines));
  std::size_t bytes = io.skipLines(lines + 1, after(s.replyWait * 12));
  std::int64_t ns = elapsedNs(t0);
  if (io.lastLine() != "bestmove e2e4") {
    throw BenchFailure("flood did not end in bestmove but in: " + io.lastLine());
  }
  if (bytesPerLine) *bytesPerLine = static_cast<double>(bytes) / static_cast<double>(lines + 1);
  return static_cast<double>(lines) * 1e9 / static_cast<double>(ns);
}

// Client-side relays in front of the bridge, as a GUI starts them: socat (`socat -
// TCP:...`, the old advice) and corvane-connect, each a child whose standard streams carry
// the round trips. An engine serves one client at a time, so each relay talks to a bridge of
// its own: the same binary with the same engine as the "corvane" path, whose median is then
// what the relay's median costs more. The bridges stop when this goes.
class ClientRelays {
 public:
  ClientRelays(const Settings& s, std::vector<std::unique_ptr<Path>>& paths) {
    if (s.socat != "none") add(s, paths, "socat + corvane", &Results::latSocatClient, [&](int port) {
      return std::vector<std::string>{s.socat, "-", fmt::format("TCP:127.0.0.1:{},nodelay", port)};
    });
    if (s.connect != "none") {
      add(s, paths, "corvane-connect + corvane", &Results::latConnectClient, [&](int port) {
        return std::vector<std::string>{s.connect, fmt::format("127.0.0.1:{}", port)};
      });
    }
  }
  ClientRelays(const ClientRelays&) = delete;
  ClientRelays& operator=(const ClientRelays&) = delete;
  ~ClientRelays() {
    for (Relay& r : relays_) {
      r.bridge.proc.reset();
      for (const char* name : {"/profiles.conf", "/corvane.log"}) ::unlink((r.dir + name).c_str());
      ::rmdir(r.dir.c_str());
    }
  }
  void record(Results& out) const {
    for (const Relay& r : relays_) out.*r.field = spreadOf(r.path->samples);
  }

 private:
  struct Relay {
    std::string dir;
    Bridge bridge;
    Path* path = nullptr;
    std::optional<Spread> Results::*field = nullptr;
  };
  template <typename Argv>
  void add(const Settings& s, std::vector<std::unique_ptr<Path>>& paths, const std::string& name,
           std::optional<Spread> Results::*field, Argv argv) {
    char dirTemplate[] = "/tmp/corvane-bench-relay-XXXXXX";
    if (!::mkdtemp(dirTemplate)) throw BenchFailure("mkdtemp failed");
    Relay& r = relays_.emplace_back();
    r.dir = dirTemplate;
    r.field = field;
    r.bridge.start(s, r.dir, false);
    auto p = std::make_unique<Path>();
    p->name = name;
    p->engine = std::make_unique<Child>(argv(r.bridge.echoPort), true, "");
    p->io = std::make_unique<LineIo>(p->engine->out(), p->engine->in(), name);
    r.path = p.get();
    paths.push_back(std::move(p));
  }
  std::deque<Relay> relays_;
};

// The paths measured side by side: the direct pipe, the bridge, then the relays that run.
std::vector<std::unique_ptr<Path>> echoPaths(const Settings& s, const Bridge& bridge,
                                             const Relays& relays) {
  std::vector<std::unique_ptr<Path>> paths;
  paths.push_back(pipePath(s));
  paths.push_back(tcpPath(bridge.echoPort, "corvane"));
  if (relays.socat) paths.push_back(tcpPath(relays.socat, "socat"));
  if (relays.floor) paths.push_back(tcpPath(relays.floor, "floor relay"));
  if (relays.tls) paths.push_back(tlsPath(relays.tls, "corvane tls"));
  return paths;
}

// The path called `name`, or nothing when it did not run.
Path* pathNamed(std::vector<std::unique_ptr<Path>>& paths, const std::string& name) {
  for (auto& p : paths) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

// A bridge like the first (the echo engine only) with TLS on its engine port, under a
// self-signed certificate made with the openssl command line in `dir`; nothing when openssl
// is missing.
std::unique_ptr<Bridge> startTlsBridge(const Settings& s, const std::string& dir) {
  std::string openssl = s.openssl.empty() ? findOnPath("openssl").value_or("none") : s.openssl;
  if (openssl == "none") {
    progress("openssl not found: the TLS rows are skipped");
    return nullptr;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) throw BenchFailure("mkdir " + dir + " failed");
  std::string cmd = fmt::format(
      "'{}' req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-days 2 -keyout '{}/key.pem' -out '{}/cert.pem' >/dev/null 2>&1",
      openssl, dir, dir);
  if (std::system(cmd.c_str()) != 0) throw BenchFailure("openssl could not make a certificate");
  auto b = std::make_unique<Bridge>();
  b->extraArgs = {"-tls-cert", dir + "/cert.pem", "-tls-key", dir + "/key.pem"};
  b->start(s, dir, false);
  return b;
}

void measureLatency(const Settings& s, const Bridge& bridge, const Relays& relays,
                    Results& out) {
  progress(fmt::format("round trips, {} per path, in turn", s.latency));
  std::vector<std::unique_ptr<Path>> paths = echoPaths(s, bridge, relays);
  ClientRelays clientRelays(s, paths);
  for (int i = 0; i < s.warmup; ++i) {
    for (auto& p : paths) roundTrip(*p->io, s);
  }
  for (int i = 0; i < s.latency; ++i) {
    for (size_t k = 0; k < paths.size(); ++k) {
      Path& p = *paths[(i + k) % paths.size()];
      auto t0 = Clock::now();
      roundTrip(*p.io, s);
      p.samples.push_back(elapsedNs(t0));
    }
  }
  out.latDirect = spreadOf(std::move(paths[0]->samples));
  out.latBridge = spreadOf(std::move(paths[1]->samples));
  if (Path* p = pathNamed(paths, "socat")) out.latSocat = spreadOf(std::move(p->samples));
  if (Path* p = pathNamed(paths, "floor relay")) out.latFloor = spreadOf(std::move(p->samples));
  if (Path* p = pathNamed(paths, "corvane tls")) out.latTls = spreadOf(std::move(p->samples));
  clientRelays.record(out);
}

// socatEcho and socatSf are the relays' ports (0 without socat), the pids their processes.
// Each path runs back to back; before the next path starts, socat's copies and engines from
// the last one have gone, so that their exit is not charged to it.
void measureSetup(const Settings& s, const Bridge& bridge, int socatEcho, pid_t socatEchoPid,
                  int socatSf, pid_t socatSfPid, int tlsPort, Results& out) {
  progress(fmt::format("session set-up, {} per path", s.sessions));
  oneSession(bridge.echoPort, s, "corvane");  // the engine runs already; one to settle
  out.setupBridgeEcho = sessions(bridge.echoPort, s.sessions, 0ms, s, "corvane");
  out.setupBridgePaused = sessions(bridge.echoPort, s.pausedSessions, s.pause, s, "corvane");
  if (tlsPort) {
    oneTlsSession(tlsPort, s, "corvane tls");
    out.setupTls = sessions(tlsPort, s.sessions, 0ms, s, "corvane tls", true);
  }
  if (socatEcho) {
    out.setupSocatEcho = sessions(socatEcho, s.sessions, 0ms, s, "socat");
    waitChildless(socatEchoPid, after(s.replyWait));
  }
  if (!bridge.stockfishPort) return;
  out.sfColdBridgeMs = oneSession(bridge.stockfishPort, s, "corvane stockfish") / 1e6;
  out.setupBridgeSf = sessions(bridge.stockfishPort, s.stockfishSessions, 0ms, s, "corvane sf");
  if (socatSf) {
    out.setupSocatSf = sessions(socatSf, s.socatStockfishSessions, 0ms, s, "socat stockfish");
    waitChildless(socatSfPid, after(s.replyWait));
  }
}

void measureThroughput(const Settings& s, const Bridge& bridge, const Relays& relays,
                       Results& out) {
  progress(fmt::format("throughput, {} x {} lines per path, in turn", s.floodRuns, s.lines));
  std::vector<std::unique_ptr<Path>> paths = echoPaths(s, bridge, relays);
  for (auto& p : paths) floodOnce(*p->io, s, 100, nullptr);  // warm-up
  Path* floorPath = pathNamed(paths, "floor relay");
  std::int64_t bridgeCpu = 0, floorCpu = 0;
  for (int r = 0; r < s.floodRuns; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      Path& p = *paths[(r + k) % paths.size()];
      // The CPU time of the relaying process, for the bridge and for the floor relay.
      pid_t relay = &p == paths[1].get() ? bridge.pid()
                    : &p == floorPath    ? relays.floorPid
                                         : 0;
      std::int64_t cpu0 = relay ? cpuNs(relay) : 0;
      p.rates.push_back(floodOnce(*p.io, s, s.lines, &out.bytesPerLine));
      if (relay) (relay == bridge.pid() ? bridgeCpu : floorCpu) += cpuNs(relay) - cpu0;
    }
  }
  const double lines = static_cast<double>((s.lines + 1) * s.floodRuns);
  out.bridgeCpuNsPerLine = static_cast<double>(bridgeCpu) / lines;
  if (floorPath && relays.floorPid) out.floorCpuNsPerLine = static_cast<double>(floorCpu) / lines;
  out.tpDirect = medianOf(std::move(paths[0]->rates));
  out.tpBridge = medianOf(std::move(paths[1]->rates));
  if (Path* p = pathNamed(paths, "socat")) out.tpSocat = medianOf(std::move(p->rates));
  if (Path* p = pathNamed(paths, "floor relay")) out.tpFloor = medianOf(std::move(p->rates));
}

struct Waiting {
  Fd conn;
  std::unique_ptr<LineIo> io;
};

std::string query(int port, const Settings& s) {
  Fd conn = connectLoopback(port);
  LineIo io(conn.get(), conn.get(), "management query", 64 * 1024);
  io.send("query\n");
  return io.readToEnd(after(s.replyWait));
}

// Hands the engine from client to client: each one quits as soon as its "readyok" arrives,
// which lets the next one in. Records the hand-over times (from one client's close to the
// next one's readyok) and whether the clients were served in the order they connected.
void serveInTurn(std::vector<Waiting>& waiting, const Settings& s, Results& out) {
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) throw BenchFailure("epoll_create1 failed");
  for (size_t i = 0; i < waiting.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, waiting[i].conn.get(), &ev) != 0) {
      throw BenchFailure("epoll_ctl failed");
    }
  }
  std::vector<std::int64_t> handovers;
  size_t served = 0, expectedNext = 0;
  std::vector<bool> done(waiting.size());
  auto start = Clock::now();
  auto last = start;
  std::vector<epoll_event> events(64);
  while (served < waiting.size()) {
    int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()),
                         static_cast<int>(s.replyWait.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw BenchFailure(
          fmt::format("waiting client {} never got its turn ({} served)", expectedNext, served));
    }
    for (int e = 0; e < n; ++e) {
      size_t i = events[e].data.u64;
      if (done[i]) continue;
      waiting[i].io->expect("readyok", after(s.replyWait));
      handovers.push_back(elapsedNs(last));
      if (i != expectedNext) out.servedInOrder = false;
      waiting[i].io->send("quit\n");
      ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, waiting[i].conn.get(), nullptr);
      waiting[i].io.reset();
      waiting[i].conn.reset();
      last = Clock::now();
      done[i] = true;
      ++served;
      while (expectedNext < done.size() && done[expectedNext]) ++expectedNext;
    }
  }
  out.serveAllMs = static_cast<double>(elapsedNs(start)) / 1e6;
  out.handover = spreadOf(std::move(handovers));
}

// A storm of discovery tools: every management connection in `mgmt` (connected, accepted and
// idle) sends "query" at the same moment. Each reply's time runs from its own connection's
// send to the end of its reply; every reply must list every waiting client and be complete.
void queryStorm(std::vector<Fd>& mgmt, const Settings& s, std::vector<std::int64_t>& times) {
  progress(fmt::format("query storm: {} management connections at once", mgmt.size()));
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) throw BenchFailure("epoll_create1 failed");
  // Each reply is checked as it streams in, through one scratch buffer: keeping 200 replies of
  // 91 KB each would make the benchmark's own page faults the largest part of the time.
  const std::string_view needle = "* Client IP[";
  const std::string_view end = "<<<querydone\n\n";
  const std::size_t keep = std::max(needle.size() - 1, end.size());
  struct Reply {
    Clock::time_point sent;
    std::string tail;  // the last bytes so far, for a needle cut in two and the reply's end
    long clients = 0;
    std::size_t bytes = 0;
    bool done = false;
  };
  std::vector<Reply> replies(mgmt.size());
  for (size_t i = 0; i < mgmt.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, mgmt[i].get(), &ev) != 0) {
      throw BenchFailure("epoll_ctl failed");
    }
  }
  for (size_t i = 0; i < mgmt.size(); ++i) {
    replies[i].sent = Clock::now();
    if (::send(mgmt[i].get(), "query\n", 6, MSG_NOSIGNAL) != 6) {
      throw BenchFailure("a storm query could not be sent");
    }
  }
  const std::size_t before = times.size();
  std::vector<epoll_event> events(64);
  constexpr std::size_t kRead = 65536;
  std::string scratch;
  scratch.reserve(kRead + keep);
  while (times.size() - before < mgmt.size()) {
    int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()),
                         static_cast<int>(s.replyWait.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw BenchFailure(fmt::format("{} storm replies never ended", mgmt.size() - (times.size() - before)));
    for (int e = 0; e < n; ++e) {
      Reply& r = replies[events[e].data.u64];
      scratch.assign(r.tail);
      const std::size_t carried = scratch.size();
      scratch.resize(carried + kRead);
      ssize_t got = ::read(mgmt[events[e].data.u64].get(), scratch.data() + carried, kRead);
      if (got > 0) {
        scratch.resize(carried + static_cast<std::size_t>(got));
        r.bytes += static_cast<std::size_t>(got);
        // Needles wholly inside the carried bytes were counted with the read before.
        for (std::size_t at = scratch.find(needle, carried >= needle.size() ? carried - needle.size() + 1 : 0);
             at != std::string::npos; at = scratch.find(needle, at + 1)) {
          ++r.clients;
        }
        r.tail = scratch.substr(scratch.size() - std::min(keep, scratch.size()));
        continue;
      }
      if (r.done) continue;
      r.done = true;
      times.push_back(elapsedNs(r.sent));
      ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, mgmt[events[e].data.u64].get(), nullptr);
      const bool complete = r.tail.size() >= end.size() &&
                            r.tail.compare(r.tail.size() - end.size(), end.size(), end) == 0;
      if (!complete || r.clients != s.clients) {
        throw BenchFailure(fmt::format("a storm reply is incomplete or wrong ({} bytes, {} clients)",
                                       r.bytes, r.clients));
      }
    }
  }
}

// The floor of a storm: a thread that answers each of its connections' "query" with the same
// bytes (the bridge's own reply, taken just before) from one buffer, with non-blocking sends
// as the socket takes them, and then closes it. What moving these bytes costs here, whatever
// the server.
class StormFloor {
 public:
  StormFloor(std::string reply, int conns) : reply_(std::move(reply)), conns_(conns) {
    listen_ = listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StormFloor() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    struct Conn {
      Fd fd;
      std::size_t sent = 0;
      bool asked = false;
    };
    std::vector<Conn> conns;
    conns.reserve(static_cast<std::size_t>(conns_));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listen_.get(), &ev);
    std::vector<epoll_event> events(64);
    int finished = 0;
    while (!stop_ && finished < conns_) {
      int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < n; ++e) {
        if (events[e].data.u64 == UINT64_MAX) {
          int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) continue;
          conns.push_back(Conn{Fd(fd)});
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
          cev.data.u64 = conns.size() - 1;
          ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &cev);
          continue;
        }
        Conn& c = conns[events[e].data.u64];
        if (!c.fd.valid()) continue;
        if (!c.asked && (events[e].events & EPOLLIN)) {
          char buf[1024];
          if (::read(c.fd.get(), buf, sizeof buf) > 0) c.asked = true;
        }
        while (c.asked && c.sent < reply_.size()) {
          ssize_t w = ::send(c.fd.get(), reply_.data() + c.sent, reply_.size() - c.sent,
                             MSG_NOSIGNAL);
          if (w <= 0) break;
          c.sent += static_cast<std::size_t>(w);
        }
        if (c.asked && c.sent == reply_.size()) {
          c.fd.reset();
          ++finished;
        }
      }
    }
  }

  std::string reply_;
  int conns_;
  int port_ = 0;
  Fd listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects `n` management connections to `port` and waits until all are accepted.
std::vector<Fd> idleConnections(int port, int n, const Settings& s, const Bridge* bridge) {
  std::vector<Fd> conns;
  for (int i = 0; i < n; ++i) conns.push_back(connectLoopback(port));
  auto deadline = after(s.replyWait);
  while (acceptQueue(port) > 0) {
    if (bridge) bridge->checkAlive();
    if (Clock::now() > deadline) throw BenchFailure("management connections not accepted");
    std::this_thread::sleep_for(1ms);
  }
  return conns;
}

// The storm against the bridge and the same storm against its floor, taking turns, --storms
// times each (the bridge's first on the idle connections `mgmt`), every reply time pooled:
// whatever else the machine does falls on both alike.
void stormAndFloor(std::vector<Fd>& mgmt, const Settings& s, const Bridge& bridge,
                   Results& out) {
  if (mgmt.empty()) return;
  StormFloor floor(query(bridge.mgmtPort, s), s.mgmtConns * s.storms);
  std::vector<std::int64_t> times, floorTimes;
  for (int run = 0; run < s.storms; ++run) {
    if (run > 0) mgmt = idleConnections(bridge.mgmtPort, s.mgmtConns, s, &bridge);
    queryStorm(mgmt, s, times);
    mgmt.clear();
    std::vector<Fd> floorConns = idleConnections(floor.port(), s.mgmtConns, s, nullptr);
    queryStorm(floorConns, s, floorTimes);
  }
  out.storm = spreadOf(std::move(times));
  out.stormFloor = spreadOf(std::move(floorTimes));
  out.stormReplies = s.mgmtConns;
}

void measureScale(const Settings& s, const Bridge& bridge, Results& out) {
  progress(fmt::format("scale: {} clients on one engine, {} management connections", s.clients,
                       s.mgmtConns));
  out.rssAfterLoadKiB = rssKiB(bridge.pid());
  std::vector<Waiting> clients;
  clients.reserve(s.clients);
  for (int i = 0; i < s.clients; ++i) {
    Waiting w;
    w.conn = connectLoopback(bridge.echoPort);
    w.io = std::make_unique<LineIo>(w.conn.get(), w.conn.get(), fmt::format("client {}", i), 1024);
    // A waiting client's line stays in its socket until its turn comes.
    w.io->send("isready\n");
    if (i == 0) w.io->expect("readyok", after(s.replyWait));
    clients.push_back(std::move(w));
  }
  // Every client is registered once "query" lists them all.
  auto deadline = after(s.replyWait * 3);
  for (;;) {
    out.usersListed = countOccurrences(query(bridge.mgmtPort, s), "* Client IP[");
    if (out.usersListed >= s.clients) break;
    bridge.checkAlive();
    if (Clock::now() > deadline) {
      throw BenchFailure(fmt::format("query lists {} of {} clients", out.usersListed, s.clients));
    }
    std::this_thread::sleep_for(5ms);
  }
  // Idle management connections: the bridge holds each one until its command wait ends.
  std::vector<Fd> mgmt = idleConnections(bridge.mgmtPort, s.mgmtConns, s, &bridge);
  out.fdsLoaded = fdCount(bridge.pid());
  out.rssLoadedKiB = rssKiB(bridge.pid());

  std::vector<std::int64_t> queries;
  for (int q = 0; q < s.queries; ++q) {
    auto t0 = Clock::now();
    std::string reply = query(bridge.mgmtPort, s);
    queries.push_back(elapsedNs(t0));
    if (countOccurrences(reply, "* Client IP[") < s.clients) {
      throw BenchFailure("a query reply lacks waiting clients");
    }
  }
  out.query = spreadOf(std::move(queries));
  out.rssLoadedKiB = std::max(out.rssLoadedKiB, rssKiB(bridge.pid()));
  stormAndFloor(mgmt, s, bridge, out);
  out.rssLoadedKiB = std::max(out.rssLoadedKiB, rssKiB(bridge.pid()));

  // The first client holds the engine; its quit lets the others in one after another.
  clients[0].io->send("quit\n");
  clients.erase(clients.begin());
  serveInTurn(clients, s, out);
  bridge.checkAlive();
  out.rssServedKiB = rssKiB(bridge.pid());
  out.hwmKiB = hwmKiB(bridge.pid());
}

int run(const Settings& given) {
  Settings s = given;
  ::signal(SIGPIPE, SIG_IGN);
  // Room for every client socket here and in the bridge, which inherits the limit.
  long limit = raiseFdLimit(4 * (s.clients + s.mgmtConns) + 256);
  if (limit < 2 * (s.clients + s.mgmtConns) + 64) {
    throw BenchFailure(fmt::format("descriptor limit {} too low for {} clients", limit, s.clients));
  }
  if (s.socat.empty()) s.socat = findOnPath("socat").value_or("none");
  const bool useSocat = s.socat != "none";
  if (!useSocat) progress("socat not found: its columns are skipped");

  char dirTemplate[] = "/tmp/corvane-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) throw BenchFailure("mkdtemp failed");
  const std::string dir = dirTemplate;
  struct DirRemover {
    std::string dir;
    ~DirRemover() {
      for (const char* name : {"/profiles.conf", "/corvane.log", "/tls/profiles.conf",
                               "/tls/corvane.log", "/tls/cert.pem", "/tls/key.pem"}) {
        ::unlink((dir + name).c_str());
      }
      ::rmdir((dir + "/tls").c_str());
      ::rmdir(dir.c_str());
    }
  } remover{dir};

  Results r;
  r.loadBefore = loadAverage();
  bool useStockfish = s.stockfish != "none";
  if (useStockfish) {
    // A probe that also gives the cost of starting Stockfish.
    try {
      auto t0 = Clock::now();
      Child sf({s.stockfish}, true, "");
      LineIo io(sf.out(), sf.in(), "stockfish pipe");
      io.send("isready\n");
      io.expect("readyok", after(s.replyWait));
      r.sfDirectStartMs = elapsedNs(t0) / 1e6;
      io.send("quit\n");
    } catch (const BenchFailure& e) {
      progress(fmt::format("Stockfish unusable ({}): its rows are skipped", e.what()));
      useStockfish = false;
    }
  }

  Bridge bridge;
  bridge.start(s, dir, useStockfish);
  r.rssRestKiB = rssKiB(bridge.pid());
  std::unique_ptr<Child> socatEcho, socatSf;
  int socatEchoPort = 0, socatSfPort = 0;
  if (useSocat) {
    socatEcho = startSocat(s, s.echoEngine, socatEchoPort);
    if (useStockfish) {
      socatSf = startSocat(s, s.stockfish, socatSfPort);
    }
  }

  // The floor relay's one engine is used by one path at a time, like the bridge's.
  Relays relays{socatEchoPort, 0, 0, 0};
  std::unique_ptr<Child> floor;
  if (s.floorRelay != "none") {
    floor = startFloorRelay(s, relays.floor);
    relays.floorPid = floor->pid();
  }
  std::unique_ptr<Bridge> tlsBridge = startTlsBridge(s, dir + "/tls");
  if (tlsBridge) relays.tls = tlsBridge->echoPort;

  measureLatency(s, bridge, relays, r);
  measureSetup(s, bridge, socatEchoPort, socatEcho ? socatEcho->pid() : 0, socatSfPort,
               socatSf ? socatSf->pid() : 0, relays.tls, r);
  tlsBridge.reset();
  relays.tls = 0;
  measureThroughput(s, bridge, relays, r);
  floor.reset();
  bridge.checkAlive();
  measureScale(s, bridge, r);
  r.loadAfter = loadAverage();
  report(s, r);
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  std::optional<Settings> s = parseArgs(argc, argv);
  if (!s) {
    usage();
    return 2;
  }
  try {
    return run(*s);
  } catch (const BenchFailure& e) {
    fmt::print(stderr, "corvane_bench: FAILED: {}\n", e.what());
    return 1;
  }
}
