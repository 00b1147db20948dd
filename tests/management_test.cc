// The management port: command dispatch, the scan and query replies byte for byte, the read
// deadline, and replies while engines are busy.
#include <gtest/gtest.h>

#include <set>

#include "mgmt/management.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

TEST(MgmtCommand, DispatchFollowsTheCommandTable) {
  struct Case {
    std::string sent;
    MgmtCommand want;
    std::string text;
  } cases[] = {
      {"SCAN\r\n", MgmtCommand::kScan, "scan"},
      {"  scan", MgmtCommand::kScan, "scan"},
      {"scanner", MgmtCommand::kScan, "scanner"},
      {"scan all", MgmtCommand::kScan, "scan all"},
      {"scan\nquery", MgmtCommand::kScan, "scan\nquery"},
      {"query\r\n", MgmtCommand::kQuery, "query"},
      {"QUERY", MgmtCommand::kQuery, "query"},
      {"query all", MgmtCommand::kUnknown, "query all"},
      {"queries", MgmtCommand::kUnknown, "queries"},
      {"quer", MgmtCommand::kUnknown, "quer"},
      {"sc", MgmtCommand::kUnknown, "sc"},
      {"\n", MgmtCommand::kUnknown, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(parseMgmtCommand(c.sent, text), c.want) << c.sent;
    EXPECT_EQ(text, c.text) << c.sent;
  }
}

EngineSpec entry(std::string name, std::string port, std::string label) {
  EngineSpec e;
  e.name = std::move(name);
  e.port = std::move(port);
  e.execPathLabel = std::move(label);
  return e;
}

SessionInfo session(std::int64_t id, std::string remote, std::string local, std::string name,
                    std::string port) {
  SessionInfo s;
  s.id = id;
  s.remote = std::move(remote);
  s.local = std::move(local);
  s.engineName = std::move(name);
  s.enginePort = std::move(port);
  s.engineInst = "session-" + std::to_string(id);
  return s;
}

TEST(MgmtQuery, ReplyMatchesTheDocumentedExampleByteForByte) {
  std::vector<EngineSpec> engines = {entry("big-net", "5555", "/usr/local/bin/lc0"),
                                     entry("small-net", "5556", "/opt/engines/small")};
  std::vector<SessionInfo> sessions = {
      session(3, "203.0.113.9:50412", "10.1.2.3:5555", "big-net", "5555")};
  EXPECT_EQ(buildQueryReply("gpu-box-7", "Linux X86-64", engines, sessions),
            "\n"
            "===== Engine Table Entries from Server (gpu-box-7) OS-ARCH (Linux X86-64)  =====\n"
            "Engine(big-net) TCP Port(5555)\n"
            "   Executable On Server(/usr/local/bin/lc0)\n"
            "   Connected Users:\n"
            "      * Client IP[203.0.113.9] Socket(3) Server IP[10.1.2.3] Engine "
            "Instance(session-3)\n"
            "\n"
            "Engine(small-net) TCP Port(5556)\n"
            "   Executable On Server(/opt/engines/small)\n"
            "   Connected Users:\n"
            "================================<<<querydone\n"
            "\n");
}

// The label is the one the discovery tools know on a PC, and says what the machine is elsewhere.
TEST(MgmtQuery, OsArchLabelComesFromUnameInTheKnownSpelling) {
  struct Case {
    const char* sysname;
    const char* machine;
    const char* label;
  };
  for (const Case& c : {Case{"Linux", "x86_64", "Linux X86-64"}, Case{"Linux", "aarch64", "Linux ARM64"},
                        Case{"Linux", "arm64", "Linux ARM64"}, Case{"Linux", "riscv64", "Linux RISCV64"},
                        Case{"Linux", "i686", "Linux I686"}}) {
    EXPECT_EQ(osArchLabel(c.sysname, c.machine), c.label) << c.machine;
  }
}

TEST(MgmtQuery, SessionsAreListedUnderTheirOwnEngineOnlyWithoutBrackets) {
  std::vector<EngineSpec> engines = {entry("a", "5555", "/x")};
  std::vector<SessionInfo> sessions = {
      session(1, "[2001:db8::5]:4000", "[2001:db8::1]:5555", "a", "5555"),
      session(2, "192.0.2.1:1", "192.0.2.2:5556", "a", "5556"),  // same name, other port
      session(4, "oddtext", "192.0.2.2:5555", "a", "5555"),
  };
  std::string reply = buildQueryReply("h", "Linux X86-64", engines, sessions);
  EXPECT_NE(reply.find("      * Client IP[2001:db8::5] Socket(1) Server IP[2001:db8::1] Engine "
                       "Instance(session-1)\n      * Client IP[oddtext] Socket(4)"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("Socket(2)"), std::string::npos);
}

// The cached reply is the reply of the registry as it stands: shared while nothing changes,
// built anew after every registration and every end of a session.
TEST(MgmtQuery, TheSharedReplyFollowsEveryChangeOfTheRegistry) {
  std::vector<EngineSpec> engines = {entry("a", "5555", "/x")};
  ServerState state;
  QueryReplyCache cache;
  auto expected = [&] {
    return buildQueryReply(queryHostName(), queryOsArch(), engines, snapshotSessions(state));
  };
  std::shared_ptr<const std::string> empty = cache.reply(state, engines);
  EXPECT_EQ(*empty, expected());
  EXPECT_EQ(cache.reply(state, engines), empty);  // nothing changed: the same bytes

  registerSession(state, session(1, "192.0.2.1:1", "192.0.2.2:5555", "a", "5555"));
  std::shared_ptr<const std::string> one = cache.reply(state, engines);
  EXPECT_NE(one, empty);
  EXPECT_EQ(*one, expected());
  EXPECT_NE(one->find("Socket(1)"), std::string::npos);

  registerSession(state, session(2, "192.0.2.3:1", "192.0.2.2:5555", "a", "5555"));
  unregisterSession(state, 1);
  std::shared_ptr<const std::string> two = cache.reply(state, engines);
  EXPECT_EQ(*two, expected());
  EXPECT_EQ(two->find("Socket(1)"), std::string::npos);
  EXPECT_NE(two->find("Socket(2)"), std::string::npos);
  // A reply already handed out stays as it was for the connection still writing it.
  EXPECT_NE(one->find("Socket(1)"), std::string::npos);

  unregisterSession(state, 2);
  unregisterSession(state, 7);  // not registered: no change
  EXPECT_EQ(*cache.reply(state, engines), *empty);
}

class MgmtServerTest : public ::testing::Test {
 protected:
  MgmtServerTest() {
    cfg = testConfig();
    cfg.mgmtListen = "127.0.0.1:0";
    cfg.mgmtAdvertiseHost = "10.1.2.3";
    cfg.mgmtReadWait = 300ms;
    bridge = std::make_unique<BridgeThread>(
        cfg, std::vector<EngineSpec>{fakeEngineSpec({"plain"}, "big-net"),
                                     fakeEngineSpec({"plain"}, "small-net")});
    port = bridge->mgmtPort();
  }
  std::string ask(const std::string& command) {
    Client c(port);
    c.send(command);
    return c.readToEnd().value_or("<no end>");
  }
  LogCapture log;
  Config cfg;
  std::unique_ptr<BridgeThread> bridge;
  unsigned short port = 0;
};

TEST_F(MgmtServerTest, ScanListsOneIdentityPerEngineInTableOrder) {
  // Listening on port 0 leaves the port text "0" in both entries.
  EXPECT_EQ(ask("scan\n"), "ZEV_A64DED_10.1.2.3_0_big-net\nZEV_A64DED_10.1.2.3_0_small-net\nscanisdone\n");
  EXPECT_TRUE(log.waitFor("management scan served remote=127.0.0.1:"));
}

// Many connections served in the same pass of the event loop: each gets its whole reply, and
// every served line is logged, once, with its own connection's address, though they are
// written together.
TEST_F(MgmtServerTest, AStormOfQueriesIsServedAndEveryServedLineLogged) {
  constexpr int kConns = 40;
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<Client>(port));
  for (auto& c : conns) c->send("query\n");
  std::set<std::string> remotes;
  for (auto& c : conns) {
    std::optional<std::string> reply = c->readToEnd();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("<<<querydone\n\n")) << *reply;
  }
  ASSERT_TRUE(log.waitForCount("management query served remote=127.0.0.1:", kConns));
  for (const std::string& line : log.lines()) {
    auto at = line.find("management query served remote=");
    if (at != std::string::npos) remotes.insert(line.substr(at));
  }
  EXPECT_EQ(remotes.size(), static_cast<std::size_t>(kConns));
}

// An unknown command is logged by its first word alone: a client that sends its AUTH line
// here by mistake leaves no token in the log.
TEST_F(MgmtServerTest, UnknownCommandsGetUnsupportedAndAreLoggedByTheirFirstWord) {
  EXPECT_EQ(ask("query all"), "unsupported\n");
  EXPECT_EQ(ask("\n"), "unsupported\n");
  EXPECT_EQ(ask("AUTH c0ffee5ecret42\n"), "unsupported\n");
  EXPECT_EQ(ask("auth\tc0ffee5ecret42 more\n"), "unsupported\n");
  ASSERT_TRUE(log.waitForCount("management unknown command remote=127.0.0.1:", 4));
  EXPECT_EQ(log.count("cmd=\"query\""), 1);
  EXPECT_EQ(log.count("cmd=\"\""), 1);
  EXPECT_EQ(log.count("cmd=\"auth\""), 2);
  EXPECT_EQ(log.count("c0ffee5ecret42"), 0);
}

TEST_F(MgmtServerTest, SilentCloseOnEndOfInputAndTimeoutWithoutCommand) {
  {
    Client c(port);
    c.shutdownWrite();
    EXPECT_EQ(c.readToEnd(), "");
  }
  {
    Client c(port);
    EXPECT_TRUE(c.waitClosed(3s));
    auto line = log.waitFor("management read failed");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("i/o timeout"), std::string::npos) << *line;
  }
  EXPECT_EQ(log.count("management read failed"), 1);
  EXPECT_EQ(log.count("management unknown command"), 0);
}

// One timer watches every silent connection: a connection that comes later keeps its own full
// wait when an earlier one's deadline passes, and one that asks in time is served meanwhile.
TEST_F(MgmtServerTest, EachSilentConnectionGetsItsOwnFullWait) {
  Client first(port);
  ASSERT_TRUE(first.quietFor(200ms));
  Client second(port);
  const auto secondBegan = std::chrono::steady_clock::now();
  EXPECT_TRUE(first.waitClosed(3s));
  EXPECT_TRUE(second.quietFor(100ms));
  EXPECT_EQ(ask("scan\n"), "ZEV_A64DED_10.1.2.3_0_big-net\nZEV_A64DED_10.1.2.3_0_small-net\nscanisdone\n");
  EXPECT_TRUE(second.waitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - secondBegan, 290ms);
  EXPECT_TRUE(log.waitForCount("management read failed", 2));
}

TEST_F(MgmtServerTest, QueryListsWaitingClientsAtOnceAndSessionNumbersAreShared) {
  Client first(bridge->port(0));
  first.send("isready\n");
  ASSERT_TRUE(first.readUntil("readyok"));
  Client other(bridge->port(1));
  other.send("isready\n");
  ASSERT_TRUE(other.readUntil("readyok"));
  Client waiting(bridge->port(0));  // waits for the busy engine
  ASSERT_TRUE(log.waitForCount("connection start", 3));
  auto began = std::chrono::steady_clock::now();
  std::string reply = ask("QUERY\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  auto user = [](int id) {
    return fmt::format("      * Client IP[127.0.0.1] Socket({}) Server IP[127.0.0.1] Engine "
                       "Instance(session-{})\n",
                       id, id);
  };
  std::string host = queryHostName();
  EXPECT_EQ(reply, "\n===== Engine Table Entries from Server (" + host +
                       ") OS-ARCH (" + queryOsArch() + ")  =====\n"
                       "Engine(big-net) TCP Port(0)\n"
                       "   Executable On Server(" + std::string(fakeEngine()) + ")\n"
                       "   Connected Users:\n" + user(1) + user(3) +
                       "\nEngine(small-net) TCP Port(0)\n"
                       "   Executable On Server(" + std::string(fakeEngine()) + ")\n"
                       "   Connected Users:\n" + user(2) +
                       "================================<<<querydone\n\n");
}

TEST(MgmtListener, UnusableAddressIsLoggedAndEnginesAreStillServed) {
  LogCapture log;
  Config cfg = testConfig();
  cfg.mgmtListen = "localhost";  // no port
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  EXPECT_TRUE(log.waitFor("management listener disabled; failed to listen on localhost: "));
  Client c(bridge.port());
  c.send("isready\n");
  EXPECT_TRUE(c.readUntil("readyok"));
}

}  // namespace
}  // namespace corvane
