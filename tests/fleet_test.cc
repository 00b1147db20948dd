// Engines behind HAProxy, as examples/haproxy.cfg sets it up: the corvane executable serving
// two real Stockfish engines, and HAProxy in front of them with that file's defaults, frontend
// and backend sections. Four clients at one address: each gets the first free engine, the rest
// wait in HAProxy's queue and never at the bridge, and HAProxy's health checks start no session.
// Skipped when HAProxy or Stockfish is missing (scripts/setup installs both).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStockfish = "/usr/games/stockfish";
constexpr const char* kToken = "fleet-token";
constexpr int kEngines = 2;

// One position per client. No move is legal in two of them, so a best move that reaches the
// wrong client cannot pass for its own.
const std::vector<std::string>& positions() {
  static const std::vector<std::string> fens = {
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
      "4k3/8/8/8/8/8/8/3QK3 w - - 0 1",
      "r3k3/8/8/8/8/8/8/4K3 b - - 0 1",
  };
  return fens;
}

std::string findHaproxy() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::istringstream in(dirs + ":/usr/sbin:/usr/local/sbin");
  for (std::string dir; std::getline(in, dir, ':');) {
    std::string path = dir + "/haproxy";
    if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string exampleConfigPath() { return CORVANE_SOURCE_DIR "/examples/haproxy.cfg"; }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct FleetPorts {
  unsigned short front = 0;
  std::vector<unsigned short> engines;
  unsigned short mgmt = 0;
};

// The example's defaults, frontend and backend sections as they stand, but for the addresses:
// the frontend on loopback, one server per test engine with the example's server options, the
// check on the test's management port every 100 ms. Of its global section only the thread
// count; the rest (syslog, a daemon of its own, privileges, sockets) is for a real
// installation, and the test's HAProxy logs to standard error instead. Every change of a
// check's result is logged, which tells when HAProxy is up.
std::string fleetConfig(const std::string& example, const FleetPorts& ports) {
  std::string out = "global\n    log stderr format raw local0 info\n";
  std::istringstream in(example);
  bool inGlobal = false;
  bool serversWritten = false;
  for (std::string line; std::getline(in, line);) {
    std::string text = line.substr(0, line.find('#'));
    std::vector<std::string> w = words(text);
    if (w.empty()) continue;
    if (!std::isspace(static_cast<unsigned char>(line[0]))) {  // a section starts
      inGlobal = w[0] == "global";
      if (!inGlobal) out += text + "\n";
      if (w[0] == "backend") out += "    option log-health-checks\n";
      continue;
    }
    if (inGlobal) {
      if (w[0] == "nbthread") out += text + "\n";
      continue;
    }
    if (w[0] == "bind") {
      out += fmt::format("    bind 127.0.0.1:{}", ports.front);
      for (std::size_t i = 2; i < w.size(); ++i) out += " " + w[i];
      out += "\n";
    } else if (w[0] == "server") {
      if (serversWritten) continue;
      std::string options;
      for (std::size_t i = 3; i < w.size(); ++i) options += " " + w[i];
      for (std::size_t i = 0; i < ports.engines.size(); ++i) {
        out += fmt::format("    server test-engine-{} 127.0.0.1:{}{}\n", i + 1, ports.engines[i],
                           options);
      }
      serversWritten = true;
    } else if (w[0] == "default-server") {
      for (std::size_t i = 1; i + 1 < w.size(); ++i) {
        if (w[i] == "port") w[i + 1] = std::to_string(ports.mgmt);
        if (w[i] == "inter") w[i + 1] = "100ms";
      }
      out += "   ";
      for (const auto& word : w) out += " " + word;
      out += "\n";
    } else {
      out += text + "\n";
    }
  }
  return out;
}

// The legal moves of each position, from a Stockfish of the test's own (not one the bridge
// runs): "go perft 1" prints one line "e2e4: 1" per move, then "Nodes searched: N".
std::vector<std::set<std::string>> legalMoves(const std::vector<std::string>& fens) {
  Child sf({kStockfish});
  std::vector<std::set<std::string>> out;
  for (const auto& fen : fens) {
    sf.write("position fen " + fen + "\ngo perft 1\n");
    std::set<std::string> moves;
    for (;;) {
      auto line = sf.readLine(20s);
      if (!line) return {};
      if (line->rfind("Nodes searched: ", 0) == 0) {
        if (std::to_string(moves.size()) != line->substr(16)) return {};
        break;
      }
      auto colon = line->find(": ");
      if (colon == 4 || colon == 5) moves.insert(line->substr(0, colon));
    }
    out.push_back(std::move(moves));
  }
  sf.closeInput();
  return out;
}

// The clients (of `candidates`) that have something to read, waiting up to `limit` for at
// least `want` of them.
std::vector<int> readable(const std::vector<std::unique_ptr<Client>>& clients,
                          const std::set<int>& candidates, std::size_t want,
                          std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<pollfd> fds;
    for (int i : candidates) fds.push_back({clients[i]->fd(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max(left, 0ms).count()));
    std::vector<int> ready;
    auto it = candidates.begin();
    for (const auto& p : fds) {
      if (p.revents) ready.push_back(*it);
      ++it;
    }
    if (ready.size() >= want || left <= 0ms) return ready;
  }
}

// The clients the bridge lists under each engine in its management "query" reply, waiting
// ones included.
std::map<std::string, int> usersPerEngine(unsigned short mgmtPort) {
  Client c(mgmtPort);
  c.send("query\n");
  std::map<std::string, int> users;
  std::istringstream in(c.readToEnd().value_or(""));
  std::string engine;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Engine(", 0) == 0) {
      engine = line.substr(7, line.find(')') - 7);
      users[engine] = 0;
    } else if (line.find("* Client IP[") != std::string::npos) {
      ++users[engine];
    }
  }
  return users;
}

const std::map<std::string, int> kOneClientPerEngine = {{"sf1", 1}, {"sf2", 1}};

// Sends the client's position and a short search.
void startSearch(Client& c, const std::string& fen) {
  c.send("position fen " + fen + "\ngo depth 8\n");
}

// The move of the client's next "bestmove" line, or nothing.
std::string nextBestMove(Client& c) {
  for (int n = 0; n < 500; ++n) {
    auto line = c.readLine(20s);
    if (!line) return "";
    if (line->rfind("bestmove ", 0) == 0) return words(*line).at(1);
  }
  return "";
}

// How a client served first leaves its engine to a waiting one.
enum class Leave {
  kQuit,        // sends quit and closes its end when the bridge has closed the connection
  kDisconnect,  // closes the connection in the middle of the session
};

TEST(FleetConfig, ExampleIsValid) {
  std::string haproxy = findHaproxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
  Child check({haproxy, "-c", "-f", exampleConfigPath()});
  ASSERT_TRUE(check.started());
  EXPECT_EQ(check.finish(10s), 0) << check.output();
}

// The bridge with two Stockfish engines, HAProxy in front of it, and four clients that have
// connected to HAProxy at once, each with its token and "isready" sent. The members are
// destroyed in reverse order: the clients first, then HAProxy and the bridge, each killed and
// reaped.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string haproxy = findHaproxy();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    if (::access(kStockfish, X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
    legal_ = legalMoves(positions());
    ASSERT_EQ(legal_.size(), positions().size()) << "stockfish did not list the legal moves";
    for (std::size_t i = 0; i < legal_.size(); ++i) {
      for (std::size_t j = i + 1; j < legal_.size(); ++j) {
        for (const auto& m : legal_[i]) ASSERT_FALSE(legal_[j].count(m)) << m << " legal twice";
      }
    }
    ASSERT_NO_FATAL_FAILURE(startBridge());
    ASSERT_NO_FATAL_FAILURE(startProxy(haproxy));
    for (int i = 0; i < 4; ++i) {
      clients_.push_back(std::make_unique<Client>(ports_.front));
      ASSERT_TRUE(clients_.back()->connected());
      clientAddrs_.push_back(clients_.back()->localAddr());
      clients_.back()->send(fmt::format("AUTH {}\nisready\n", kToken));
      waiting_.insert(i);
    }
  }

  void startBridge() {
    std::string profiles;
    for (int i = 0; i < kEngines; ++i) {
      profiles += fmt::format("sf{} {} {}/tests/stockfish-wrapper fleet\n", i + 1,
                              ports_.engines[i], CORVANE_SOURCE_DIR);
    }
    dir_.write("profiles.conf", profiles);
    bridge_ = std::make_unique<Daemon>(
        std::vector<std::string>{"-profiles", dir_.file("profiles.conf"), "-mgmt-listen",
                                 fmt::format("127.0.0.1:{}", ports_.mgmt), "-engine-idle-timeout",
                                 "0"},
        std::vector<std::string>{std::string("UCI_AUTH_TOKEN=") + kToken});
    ASSERT_TRUE(bridge_->waitForLog("uci listener active", kEngines)) << bridge_->log();
  }

  void startProxy(const std::string& haproxy) {
    const std::string config = fleetConfig(fileText(exampleConfigPath()), ports_);
    // The checks go to the management port. HAProxy's plain check resets its connection
    // before the bridge can accept it, on any port; one that completed it on an engine port
    // would be a session.
    ASSERT_NE(config.find(fmt::format(" check port {} ", ports_.mgmt)), std::string::npos)
        << config;
    // One thread. With more, two clients that arrive together are now and then both given
    // the same free engine, and one waits for it while the other engine is free: a race too
    // rare to catch here, seen about once in two thousand hand-overs by bench/fleet.py.
    ASSERT_NE(config.find("\n    nbthread 1\n"), std::string::npos) << config;
    dir_.write("haproxy.cfg", config);
    proxy_ = std::make_unique<Child>(
        std::vector<std::string>{haproxy, "-db", "-f", dir_.file("haproxy.cfg")});
    ASSERT_TRUE(proxy_->started());
    // Each server's first check result is logged: HAProxy is up and has reached the bridge.
    for (int i = 1; i <= kEngines; ++i) {
      ASSERT_TRUE(proxy_->waitForLine(fmt::format("/test-engine-{} succeeded", i), 1, 10s))
          << proxy_->output() << config;
    }
  }

  // Serves the waiting clients that have an answer, once at least `count` have: their
  // readyok, then a search of their own position each, both engines at once. Returns them.
  std::vector<int> serve(std::size_t count) {
    std::vector<int> served = readable(clients_, waiting_, count, 20s);
    for (int i : served) {
      waiting_.erase(i);
      EXPECT_TRUE(clients_[i]->readUntil("readyok", 20s)) << "client " << i;
      startSearch(*clients_[i], positions()[i]);
    }
    for (int i : served) {
      std::string move = nextBestMove(*clients_[i]);
      EXPECT_TRUE(legal_[i].count(move)) << "client " << i << " got '" << move << "'";
    }
    return served;
  }

  // After `sessions` sessions began: every engine has one client, no other client waits at
  // the bridge, and the clients still waiting have had no word.
  void expectOnePerEngine(int sessions) {
    ASSERT_TRUE(bridge_->waitForLog("connection end", sessions - kEngines)) << bridge_->log();
    EXPECT_EQ(usersPerEngine(ports_.mgmt), kOneClientPerEngine);
    EXPECT_EQ(bridge_->countLog("connection start"), sessions) << bridge_->log();
    EXPECT_TRUE(readable(clients_, waiting_, 1, 0ms).empty());
  }

  // The time from the client's leaving until a waiting client has an answer, or nothing.
  std::optional<Clock::duration> leave(int client, Leave how) {
    Client& leaving = *clients_[client];
    auto left = Clock::now();
    if (how == Leave::kQuit) {
      leaving.send("quit\n");
      EXPECT_TRUE(leaving.waitClosed(10s));
    }
    leaving.close();
    if (readable(clients_, waiting_, 1, 10s).size() != 1) return std::nullopt;
    return Clock::now() - left;
  }

  // HAProxy's line for each client names the address the bridge logged for its session, and
  // the time it spent in HAProxy's queue: the clients served later waited there longer than
  // any client served first, which HAProxy connected at once.
  void expectProxyLogMatchesBridgeLog(const std::vector<int>& first) {
    std::vector<long> queuedFirst;
    std::vector<long> queuedLater;
    for (int i = 0; i < 4; ++i) {
      const std::string needle = "client=" + clientAddrs_[i] + " ";
      ASSERT_TRUE(proxy_->waitForLine(needle, 1, 10s)) << proxy_->output();
      std::string line;
      for (const auto& l : proxy_->lines()) line = l.find(needle) != std::string::npos ? l : line;
      std::map<std::string, std::string> field;
      for (const auto& w : words(line)) field[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
      EXPECT_NE(bridge_->log().find(" remote=" + field["bridge-remote"] + "\n"), std::string::npos)
          << line << "\n"
          << bridge_->log();
      const bool servedFirst = std::count(first.begin(), first.end(), i) > 0;
      (servedFirst ? queuedFirst : queuedLater).push_back(std::atol(field["queued"].c_str()));
    }
    EXPECT_GT(*std::min_element(queuedLater.begin(), queuedLater.end()),
              *std::max_element(queuedFirst.begin(), queuedFirst.end()))
        << proxy_->output();
  }

  std::vector<std::set<std::string>> legal_;
  FleetPorts ports_{freePort(), {freePort(), freePort()}, freePort()};
  TempDir dir_;
  std::unique_ptr<Daemon> bridge_;
  std::unique_ptr<Child> proxy_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::string> clientAddrs_;
  std::set<int> waiting_;  // clients that have had no answer yet
};

TEST_F(Fleet, EachClientGetsTheFirstFreeEngineAndWaitsOnlyInHAProxy) {
  std::vector<int> first = serve(kEngines);
  ASSERT_EQ(first.size(), 2u) << "served at once";
  expectOnePerEngine(2);

  // Each of the first two leaves in its own way, and a waiting client takes its engine.
  const Leave leaves[] = {Leave::kQuit, Leave::kDisconnect};
  for (std::size_t n = 0; n < std::size(leaves); ++n) {
    auto handOver = leave(first[n], leaves[n]);
    ASSERT_TRUE(handOver) << "no waiting client was served after client " << first[n] << " left";
    EXPECT_LT(*handOver, 1s);
    ASSERT_EQ(serve(1).size(), 1u);
    expectOnePerEngine(3 + static_cast<int>(n));
  }
  for (auto& c : clients_) {
    if (!c->connected()) continue;
    c->send("quit\n");
    EXPECT_TRUE(c->waitClosed(10s));
    c->close();
  }

  // Two sessions on each engine, one engine process each, and no session and no word in the
  // log from the checks on the management port.
  ASSERT_TRUE(bridge_->waitForLog("connection end", 4)) << bridge_->log();
  EXPECT_EQ(bridge_->countLog("connection start engine=sf1 "), 2) << bridge_->log();
  EXPECT_EQ(bridge_->countLog("connection start engine=sf2 "), 2) << bridge_->log();
  EXPECT_EQ(bridge_->countLog("engine started"), kEngines);
  // Its only management lines: the listener's start and the test's own queries.
  EXPECT_EQ(bridge_->countLog("management"), 1 + bridge_->countLog("management query served"))
      << bridge_->log();
  expectProxyLogMatchesBridgeLog(first);
}

}  // namespace
}  // namespace corvane
