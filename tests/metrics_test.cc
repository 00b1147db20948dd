// The metrics endpoint end to end: the counters after known sequences of sessions, engine
// ends and management commands; bad, slow and flooding HTTP clients beside a live session;
// the page checked by Prometheus's own promtool; a listen failure; and the executable turning
// the endpoint on from its environment variable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <sstream>

#include "io/net.h"
#include "mgmt/http_request.h"
#include "mgmt/metrics_http.h"
#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

Config metricsConfig() {
  Config cfg = testConfig();
  cfg.metricsListen = "127.0.0.1:0";
  return cfg;
}

unsigned short metricsPortOf(BridgeThread& bridge) {
  for (int i = 0; i < 500; ++i) {
    unsigned short p = 0;
    bridge.onIo([&] { p = bridge.server().metricsPort; });
    if (p) return p;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

struct HttpReply {
  std::string statusLine;
  std::string head;  // the status line and the headers
  std::string body;
};

// Sends `request` and reads the reply to the end of the connection.
HttpReply httpExchange(unsigned short port, const std::string& request) {
  Client c(port);
  c.send(request);
  HttpReply r;
  std::string all = c.readToEnd(5s).value_or("");
  std::size_t headEnd = all.find("\r\n\r\n");
  r.head = all.substr(0, headEnd);
  r.statusLine = all.substr(0, all.find("\r\n"));
  if (headEnd != std::string::npos) r.body = all.substr(headEnd + 4);
  return r;
}

HttpReply scrape(unsigned short port) {
  return httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
}

// The samples of a page: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// A client that authenticates (when `token` is given), checks the engine is ready and then
// sends `then`.
void readySession(Client& c, const std::string& token, const std::string& then) {
  c.send((token.empty() ? "" : "AUTH " + token + "\n") + "isready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  c.send(then);
}

using Expected = std::map<std::string, double>;

void expectSamples(const std::map<std::string, double>& got, const Expected& want) {
  for (const auto& [series, value] : want) {
    auto it = got.find(series);
    ASSERT_NE(it, got.end()) << series;
    EXPECT_EQ(it->second, value) << series;
  }
}

TEST(Metrics, CountersAfterSessionsAWrongTokenACrashAnIdleStopAndAScan) {
  LogCapture log;
  Config cfg = metricsConfig();
  cfg.authToken = "s3cret";
  cfg.engineIdleWait = 1s;
  cfg.shutdownWait = 500ms;
  cfg.mgmtListen = "127.0.0.1:0";
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  const unsigned short port = metricsPortOf(bridge);
  ASSERT_NE(port, 0);
  {
    Client a(bridge.port());
    readySession(a, "s3cret", "quit\n");
    ASSERT_TRUE(log.waitFor("connection end"));
  }
  ASSERT_TRUE(log.waitFor("engine exited cleanly engine=fake", 5s));  // the idle stop
  {
    Client b(bridge.port());
    readySession(b, "s3cret", "fake crash\n");
    ASSERT_TRUE(log.waitFor("err=signal: segmentation fault"));
    ASSERT_TRUE(log.waitForCount("connection end", 2));
  }
  {
    Client wrong(bridge.port());
    wrong.send("AUTH s3cre7\n");
    EXPECT_EQ(wrong.readLine(), "unauthorized\n");
    ASSERT_TRUE(log.waitForCount("connection end", 3));
  }
  {
    Client mgmt(bridge.mgmtPort());
    mgmt.send("scan\n");
    ASSERT_TRUE(mgmt.readUntil("scanisdone"));
  }

  HttpReply r = scrape(port);
  ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(r.head.find(fmt::format("\r\nContent-Length: {}\r\n", r.body.size())),
            std::string::npos);
  EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos);
  auto got = samples(r.body);
  expectSamples(got, {
                         {R"(corvane_sessions_total{engine="fake"})", 3},
                         {R"(corvane_sessions_active{engine="fake"})", 0},
                         {R"(corvane_clients_waiting{engine="fake"})", 0},
                         {R"(corvane_session_duration_seconds_count{engine="fake"})", 3},
                         {R"(corvane_session_duration_seconds_bucket{engine="fake",le="+Inf"})", 3},
                         {R"(corvane_queue_wait_seconds_count{engine="fake"})", 2},
                         {R"(corvane_queue_wait_seconds_bucket{engine="fake",le="0.01"})", 2},
                         {R"(corvane_engine_starts_total{engine="fake"})", 2},
                         {R"(corvane_engine_exits_total{engine="fake",reason="exit"})", 0},
                         {R"(corvane_engine_exits_total{engine="fake",reason="signal"})", 1},
                         {R"(corvane_engine_exits_total{engine="fake",reason="stopped"})", 0},
                         {R"(corvane_engine_exits_total{engine="fake",reason="idle"})", 1},
                         {R"(corvane_engine_up{engine="fake"})", 0},
                         {R"(corvane_handshake_failures_total{engine="fake"})", 0},
                         {R"(corvane_auth_failures_total{engine="fake"})", 1},
                         // One session each way: a quit, a crash, a refused token.
                         {R"(corvane_session_ends_total{engine="fake",end="quit"})", 1},
                         {R"(corvane_session_ends_total{engine="fake",end="engine-exited"})", 1},
                         {R"(corvane_session_ends_total{engine="fake",end="refused"})", 1},
                         {R"(corvane_session_ends_total{engine="fake",end="client-gone"})", 0},
                         // isready from each session and the crash; a readyok back to each.
                         {R"(corvane_lines_total{engine="fake",direction="to_engine"})", 3},
                         {R"(corvane_lines_total{engine="fake",direction="to_client"})", 2},
                         {R"(corvane_management_requests_total{command="scan"})", 1},
                         {R"(corvane_management_requests_total{command="query"})", 0},
                         {R"(corvane_management_requests_total{command="other"})", 0},
                     });
  EXPECT_GT(got["corvane_session_duration_seconds_sum{engine=\"fake\"}"], 0);
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(got["process_open_fds"], 3);
  EXPECT_GT(got["process_start_time_seconds"], 1.7e9);
  EXPECT_GT(got["process_cpu_seconds_total"], 0);
}

TEST(Metrics, EachEngineCountsItsOwnHandshakeFailureStopAndExit) {
  LogCapture log;
  Config cfg = metricsConfig();
  cfg.readyWait = 500ms;
  cfg.shutdownWait = 500ms;
  BridgeThread bridge(
      cfg, {fakeEngineSpec({"never-ready"}, "stuck"), fakeEngineSpec({"plain"}, "quitter")});
  {
    Client stuck(bridge.port(0));
    stuck.send("isready\n");
    EXPECT_TRUE(stuck.waitClosed());
    Client quitter(bridge.port(1));
    readySession(quitter, "", "fake exit 3\n");
    EXPECT_TRUE(quitter.waitClosed());
  }
  ASSERT_TRUE(log.waitFor("err=exit status 3"));
  ASSERT_TRUE(log.waitForCount("engine exited", 2));
  ASSERT_TRUE(log.waitForCount("connection end", 2));
  expectSamples(samples(scrape(metricsPortOf(bridge)).body),
                {
                    {R"(corvane_sessions_total{engine="stuck"})", 1},
                    {R"(corvane_handshake_failures_total{engine="stuck"})", 1},
                    {R"(corvane_engine_starts_total{engine="stuck"})", 1},
                    {R"(corvane_engine_exits_total{engine="stuck",reason="stopped"})", 1},
                    {R"(corvane_engine_exits_total{engine="stuck",reason="exit"})", 0},
                    {R"(corvane_lines_total{engine="stuck",direction="to_engine"})", 0},
                    {R"(corvane_lines_total{engine="stuck",direction="to_client"})", 0},
                    {R"(corvane_sessions_total{engine="quitter"})", 1},
                    {R"(corvane_handshake_failures_total{engine="quitter"})", 0},
                    {R"(corvane_engine_exits_total{engine="quitter",reason="exit"})", 1},
                    {R"(corvane_engine_exits_total{engine="quitter",reason="stopped"})", 0},
                    {R"(corvane_lines_total{engine="quitter",direction="to_engine"})", 2},
                    {R"(corvane_lines_total{engine="quitter",direction="to_client"})", 1},
                    {R"(corvane_auth_failures_total{engine="quitter"})", 0},
                });
}

TEST(Metrics, AWaitingClientIsCountedUntilItHasTheEngine) {
  Config cfg = metricsConfig();
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  const unsigned short port = metricsPortOf(bridge);
  Client first(bridge.port());
  readySession(first, "", "");
  LogCapture log;
  Client second(bridge.port());
  second.send("isready\n");
  ASSERT_TRUE(log.waitFor("connection start"));  // in line behind the first from here on
  EXPECT_TRUE(second.quietFor(200ms));
  expectSamples(samples(scrape(port).body), {{R"(corvane_sessions_active{engine="fake"})", 2},
                                             {R"(corvane_clients_waiting{engine="fake"})", 1},
                                             {R"(corvane_engine_up{engine="fake"})", 1}});
  first.send("quit\n");
  EXPECT_TRUE(second.readUntil("readyok"));
  auto got = samples(scrape(port).body);
  expectSamples(got, {{R"(corvane_clients_waiting{engine="fake"})", 0},
                      {R"(corvane_queue_wait_seconds_count{engine="fake"})", 2},
                      {R"(corvane_queue_wait_seconds_bucket{engine="fake",le="0.01"})", 1}});
  EXPECT_GE(got[R"(corvane_queue_wait_seconds_sum{engine="fake"})"], 0.2);
}

// A session round trip; false when the engine does not answer within a second.
// The session still answers; the bound is for a loaded machine, where a thousand connects
// just before can hold the answer back for a second.
bool sessionAnswers(Client& session) {
  session.send("isready\n");
  return session.readUntil("readyok", 3s);
}

TEST(Metrics, BadRequestsGetTheirStatusAndTheSessionGoesOn) {
  LogCapture log;
  BridgeThread bridge(metricsConfig(), {fakeEngineSpec({"plain"})});
  const unsigned short port = metricsPortOf(bridge);
  Client session(bridge.port());
  ASSERT_TRUE(sessionAnswers(session));
  // Exactly the head limit without its end: all of it is read, then refused.
  std::string endless = "GET /metrics HTTP/1.1\r\nX-Filler: ";
  endless.append(kHttpHeadLimit - endless.size(), 'a');
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /nothing-here HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {endless, "HTTP/1.1 400 Bad Request"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"scan\n\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    HttpReply r = httpExchange(port, c.request);
    EXPECT_EQ(r.statusLine, c.status) << c.request.substr(0, 40);
    EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos);
    EXPECT_NE(r.head.find(fmt::format("\r\nContent-Length: {}", r.body.size())), std::string::npos);
    EXPECT_EQ(r.body.find("corvane_"), std::string::npos);
  }
  EXPECT_NE(httpExchange(port, cases[0].request).head.find("\r\nAllow: GET\r\n"),
            std::string::npos);
  EXPECT_TRUE(sessionAnswers(session));
  EXPECT_EQ(scrape(port).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(log.count("failed"), 0);
}

TEST(Metrics, SlowClientIsDroppedAtTheWaitWhileTheSessionGoesOn) {
  Config cfg = metricsConfig();
  cfg.metricsHeadWait = 1s;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  const unsigned short port = metricsPortOf(bridge);
  Client session(bridge.port());
  ASSERT_TRUE(sessionAnswers(session));

  const auto start = std::chrono::steady_clock::now();
  Client slow(port);
  slow.send("GET /metrics HTTP/1.1\r\n");
  bool closed = false;
  int rounds = 0;
  // One header byte at a time, each after a session round trip and a tenth of a second
  // waiting for the close; never the end of the head.
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    slow.send("X");
    ASSERT_TRUE(sessionAnswers(session)) << "round " << rounds;
    ++rounds;
    closed = !slow.quietFor(100ms);
  }
  const auto after = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(closed);
  EXPECT_EQ(slow.readToEnd(1s), "");  // closed without a reply
  EXPECT_GE(after, 900ms);
  EXPECT_LT(after, 4s);
  EXPECT_GE(rounds, 2);
  EXPECT_EQ(scrape(port).statusLine, "HTTP/1.1 200 OK");
}

TEST(Metrics, AThousandConnectionsThatDropAndAFullHouseLeaveBridgeAndSessionWorking) {
  LogCapture log;
  BridgeThread bridge(metricsConfig(), {fakeEngineSpec({"plain"})});
  const unsigned short port = metricsPortOf(bridge);
  Client session(bridge.port());
  ASSERT_TRUE(sessionAnswers(session));
  for (int i = 0; i < 1000; ++i) {
    Client c(port);
    ASSERT_TRUE(c.connected()) << i;
    if (i % 2) c.reset();  // half with a reset, half with an orderly close
  }
  EXPECT_TRUE(sessionAnswers(session));
  EXPECT_EQ(scrape(port).statusLine, "HTTP/1.1 200 OK");

  // As many connections with half a request as are served at once: one more takes the place
  // of the oldest, which is closed without a reply, and each of the others is still served
  // when it finishes its request.
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < kMetricsConnLimit; ++i) {
    held.push_back(std::make_unique<Client>(port));
    held.back()->send("GET /metrics HTTP/1.1\r\n");
  }
  EXPECT_TRUE(sessionAnswers(session));
  Client extra(port);
  extra.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(extra.readLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(held.front()->readToEnd(2s), "");
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i]->send("\r\n");
    EXPECT_EQ(held[i]->readLine(), "HTTP/1.1 200 OK\r\n") << i;
  }
  held.clear();
  EXPECT_TRUE(sessionAnswers(session));
  auto got = samples(scrape(port).body);
  EXPECT_EQ(got[R"(corvane_sessions_active{engine="fake"})"], 1);
  EXPECT_EQ(log.count(" failed"), 0);
  EXPECT_EQ(log.count("accept error"), 0);
}

// Connections that send half a request and hang on cannot lock out a scrape: each new one
// takes the place of the oldest that has not finished its head, and so does the scrape. The
// head wait is made long here, so that only the making of room can let the scrape in.
TEST(Metrics, AScrapeSucceedsWhileAHundredHalfRequestsHangOn) {
  Config cfg = metricsConfig();
  cfg.metricsHeadWait = 60s;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  const unsigned short port = metricsPortOf(bridge);
  std::vector<std::unique_ptr<Client>> hanging;
  for (int i = 0; i < 100; ++i) {
    hanging.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(hanging.back()->connected()) << i;
    hanging.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  }
  const auto began = std::chrono::steady_clock::now();
  HttpReply r = scrape(port);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.body.find("corvane_sessions_active"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // The oldest went without a reply to make room; the youngest still holds its place.
  EXPECT_EQ(hanging.front()->readToEnd(2s), "");
  hanging.back()->send("\r\n");
  EXPECT_EQ(hanging.back()->readLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(log.count("accept error"), 0);
}

std::string promtoolPath() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(Metrics, PromtoolAcceptsThePageWithOddEngineNames) {
  const std::string promtool = promtoolPath();
  if (promtool.empty()) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  Config cfg = metricsConfig();
  cfg.authToken = "t";
  cfg.mgmtListen = "127.0.0.1:0";
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "lc0 \"big\" \\ net\nv2 \xff"),
                            fakeEngineSpec({"plain"}, "na\xc3\xafve")});
  {
    Client c(bridge.port());
    readySession(c, "t", "quit\n");
    Client wrong(bridge.port(1));
    wrong.send("AUTH x\n");
    EXPECT_TRUE(wrong.waitClosed());
    Client mgmt(bridge.mgmtPort());
    mgmt.send("query\n");
    EXPECT_TRUE(mgmt.readUntil("================================<<<querydone"));
  }
  HttpReply r = scrape(metricsPortOf(bridge));
  ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(r.body.find(R"(engine="lc0 \"big\" \\ net\nv2 )"
                        "\xef\xbf\xbd\"}"),
            std::string::npos);
  Child check({promtool, "check", "metrics"});
  ASSERT_TRUE(check.started());
  check.write(r.body);
  check.closeInput();
  EXPECT_EQ(check.finish(20s), 0) << check.output();
  EXPECT_EQ(check.output(), "");
  // And it does find fault: the same page with a counter that lacks its suffix.
  std::string bad = r.body;
  for (std::string from = "corvane_sessions_total";;) {
    std::size_t at = bad.find(from);
    if (at == std::string::npos) break;
    bad.replace(at, from.size(), "corvane_sessions_seen");
  }
  Child lint({promtool, "check", "metrics"});
  lint.write(bad);
  lint.closeInput();
  EXPECT_NE(lint.finish(20s), 0);
  EXPECT_NE(lint.output().find("corvane_sessions_seen"), std::string::npos) << lint.output();
}

TEST(Metrics, ListenFailureIsLoggedAndTheBridgeGoesOn) {
  LogCapture log;
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io);
  ASSERT_FALSE(listenTcp("127.0.0.1:0", taken));
  const unsigned short busy = taken.local_endpoint().port();
  Config cfg = testConfig();
  cfg.metricsListen = fmt::format("127.0.0.1:{}", busy);
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  EXPECT_TRUE(log.waitFor(fmt::format(
      "metrics listener disabled; failed to listen on 127.0.0.1:{}: listen tcp 127.0.0.1:{}: "
      "bind: address already in use",
      busy, busy)));
  Client session(bridge.port());
  EXPECT_TRUE(sessionAnswers(session));
}

TEST(Metrics, OffUnlessAnAddressIsGiven) {
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"plain"})});
  Client session(bridge.port());
  EXPECT_TRUE(sessionAnswers(session));
  unsigned short p = 1;
  bridge.onIo([&] { p = bridge.server().metricsPort; });
  EXPECT_EQ(p, 0);
  EXPECT_EQ(log.count("metrics listener"), 0);
}

TEST(Metrics, TheExecutableTakesTheAddressFromItsEnvironment) {
  const unsigned short port = freePort();
  Daemon daemon({"-lc0", fakeEngine(), "-listen", "127.0.0.1:0", "-mgmt-listen", "",
                 "-engine-idle-timeout", "0"},
                {fmt::format("CORVANE_METRICS_LISTEN= 127.0.0.1:{} ", port)});
  ASSERT_TRUE(daemon.waitForLog(fmt::format("metrics listener active on 127.0.0.1:{}", port)))
      << daemon.log();
  HttpReply r = scrape(port);
  ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  auto got = samples(r.body);
  EXPECT_EQ(got[R"(corvane_sessions_total{engine="ra0-veved"})"], 0);
  // The descriptors of the daemon itself: standard ones, listeners, the scrape's socket.
  EXPECT_NEAR(got["process_open_fds"], daemon.usage().fds, 2);
  EXPECT_NEAR(got["process_resident_memory_bytes"] / 1024, daemon.usage().rssKiB, 2048);
}

}  // namespace
}  // namespace corvane
