#include "engine/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// One engine runtime on an io_context that the test thread runs.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    ::signal(SIGPIPE, SIG_IGN);
    spec = fakeEngineSpec({});
    cfg = testConfig();
    // Room for a fresh engine of a sanitizer build on a loaded machine.
    cfg.readyWait = 2s;
    cfg.shutdownWait = 300ms;
  }
  ~RuntimeTest() override {
    if (rt) {
      if (auto r = rt->current()) {
        ::kill(r->cmd.pid, SIGKILL);
        runUntil(io, [&] { return rt->current() == nullptr; }, 5s);
      }
    }
  }
  EngineRuntime& make() {
    rt = std::make_unique<EngineRuntime>(io.get_executor(), &spec, cfg);
    return *rt;
  }
  std::shared_ptr<RunningEngine> start(std::vector<std::string> args) {
    auto r = make().ensureRunning(args, "client:1");
    EXPECT_TRUE(r.ok()) << r.err;
    return r.value;
  }
  Error reset(const std::shared_ptr<RunningEngine>& r) {
    return runFor(io, rt->resetToReady(r, "client:1")).value_or(Error::make("did not finish"));
  }
  // Waits for the next queued line (without its line feed), or nothing at the end.
  std::optional<std::string> nextLine(RunningEngine& r) {
    auto got = runFor(io, r.lines.pop(), 5s);
    if (!got || !*got) return std::nullopt;
    std::string s = **got;
    s.pop_back();
    return s;
  }
  void send(RunningEngine& r, std::string text) {
    auto err = runFor(io, r.input.write(text));
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(*err) << *err;
  }

  LogCapture log;
  EngineSpec spec;
  Config cfg;
  asio::io_context io;
  std::unique_ptr<EngineRuntime> rt;
};

TEST_F(RuntimeTest, TwoUsesShareOneProcessAndOneStartLine) {
  auto first = start({"plain"});
  auto second = rt->ensureRunning({"other"}, "client:2");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.get(), second.value.get());
  EXPECT_EQ(log.count("engine started"), 1);
  auto line = log.waitFor("engine started");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, fmt::format("engine started engine=fake remote=client:1 pid={} cmd={} args=[plain]",
                               first->cmd.pid, fakeEngine()));
}

TEST_F(RuntimeTest, MissingExecutableLeavesTheSlotEmptyAndIsTriedAgain) {
  spec.lc0Path = "/nonexistent/engine";
  auto& r = make();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = r.ensureRunning({}, "client:1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message(), "fork/exec /nonexistent/engine: no such file or directory");
    EXPECT_EQ(r.current(), nullptr);
  }
  EXPECT_EQ(log.count("engine started"), 0);
}

TEST_F(RuntimeTest, HandshakeAcceptsCrlfAndPaddedReadyok) {
  for (const char* mode : {"crlf", "padded-ready"}) {
    auto r = start({mode});
    EXPECT_FALSE(reset(r)) << mode;
    // The readyok line is consumed and reaches nobody.
    EXPECT_EQ(r->lines.size(), 0u) << mode;
    ::kill(r->cmd.pid, SIGKILL);
    ASSERT_TRUE(runUntil(io, [&] { return rt->current() == nullptr; }));
  }
}

TEST_F(RuntimeTest, WrongCaseOrInfoLineIsNoReadyokAndTheEngineStaysInTheSlot) {
  auto r = start({"wrong-ready"});
  Error err = reset(r);
  EXPECT_EQ(err.message(), "timed out waiting for readyok engine=fake remote=client:1");
  EXPECT_EQ(rt->current(), r);
  EXPECT_FALSE(r->done.raised());
}

// The engine answers isready at once but prints the bestmove of the stopped search (or the
// total of a perft count) 600 ms after "stop", as real engines do from their search thread, and
// takes "ucinewgame" only once that is out (Stockfish). With a search open the hand-over puts
// "ucinewgame" before its isready, so its readyok comes after every line of the search,
// however late: nothing is left for the next client. With none open it ends at the readyok.
TEST_F(RuntimeTest, HandoverWithASearchOpenEndsOnlyAfterItsLastLine) {
  struct Case {
    const char* name;
    std::string sent;   // written to the engine before the handshake
    std::string noted;  // what the books are told was given to the engine
    std::chrono::milliseconds least;  // the handshake takes at least this long
    std::chrono::milliseconds most;   // and less than this
  } cases[] = {
      {"search open", "go infinite\n", "go infinite\n", 590ms, 1900ms},
      {"perft open", "go perft 1\n", "go perft 1\n", 590ms, 1900ms},
      {"nothing open", "", "", 0ms, 500ms},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto r = start({"late-bestmove=600", "record=" + dir.file("in")});
    if (!c.sent.empty()) send(*r, c.sent);
    for (std::size_t at = 0; at < c.noted.size();) {
      std::size_t lf = c.noted.find('\n', at);
      r->books.clientSent(c.noted.substr(at, lf + 1 - at), true);
      at = lf + 1;
    }
    const bool open = r->books.owes();
    auto began = std::chrono::steady_clock::now();
    Error err = reset(r);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(err) << c.name << ": " << err;
    EXPECT_GE(took, c.least) << c.name;
    EXPECT_LT(took, c.most) << c.name;
    EXPECT_EQ(dir.read("in"), c.sent + (open ? "stop\nucinewgame\nisready\n" : "stop\nisready\n"))
        << c.name;
    EXPECT_FALSE(r->books.owes()) << c.name;
    send(*r, "fake print after\n");
    EXPECT_EQ(nextLine(*r), "after") << c.name << ": the first line after the hand-over";
    ::kill(r->cmd.pid, SIGKILL);
    ASSERT_TRUE(runUntil(io, [&] { return rt->current() == nullptr; }));
  }
}

// A client that left in the middle of a line leaves the engine reading it: the handshake ends
// that line first, so "stop" and "isready" arrive as commands of their own.
TEST_F(RuntimeTest, HandshakeAfterAnUnfinishedLineStartsOnANewLine) {
  TempDir dir;
  auto r = start({"record=" + dir.file("in"), "late-bestmove=0"});
  send(*r, "go infinite\nx");
  r->books.clientSent("go infinite\n", true);
  EXPECT_FALSE(reset(r));
  EXPECT_EQ(dir.read("in"), "go infinite\nx\nstop\nucinewgame\nisready\n");
  EXPECT_FALSE(r->books.owes());
}

TEST_F(RuntimeTest, LinesQueuedBeforeTheHandshakeAreDiscarded) {
  auto r = start({"burst=50"});
  ASSERT_EQ(nextLine(*r), "line 1");
  EXPECT_FALSE(reset(r));
  send(*r, "fake print after\n");
  EXPECT_EQ(nextLine(*r), "after");
}

// An engine that has exited, with a status or by a signal: its exit text is recorded, logged
// and returned by the handshake at once, and the slot is empty.
TEST_F(RuntimeTest, ExitedEngineReturnsItsExitErrorAtOnceWithoutAWrite) {
  struct Case {
    std::string mode;
    std::string command;  // sent after the start, when not empty
    std::string err;
  } cases[] = {
      {"exit=3", "", "exit status 3"},
      {"plain", "fake crash\n", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    auto r = start({c.mode});
    if (!c.command.empty()) send(*r, c.command);
    ASSERT_TRUE(runUntil(io, [&] { return r->done.raised(); })) << c.err;
    EXPECT_EQ(r->exitErr().message(), c.err);
    EXPECT_EQ(reset(r).message(), c.err);
    EXPECT_TRUE(log.waitFor(fmt::format("engine exited engine=fake pid={} err={}", r->cmd.pid, c.err)));
    EXPECT_EQ(rt->current(), nullptr);
  }
}

TEST_F(RuntimeTest, CleanExitDuringTheHandshakeIsNoError) {
  auto r = start({"never-ready"});
  send(*r, "fake exit 0\n");
  EXPECT_FALSE(reset(r));
  std::string exited = fmt::format("engine exited cleanly engine=fake pid={}", r->cmd.pid);
  EXPECT_TRUE(runUntil(io, [&] { return log.count(exited) == 1; }));
}

TEST_F(RuntimeTest, StopWithAnEmptySlotDoesNothing) {
  auto& r = make();
  auto err = runFor(io, r.stopProcess("test"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RuntimeTest, StopOfAnEngineThatQuitsLogsAndEmptiesTheSlot) {
  auto r = start({"plain"});
  auto err = runFor(io, rt->stopProcess("because"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  EXPECT_TRUE(log.waitFor("stopping engine process engine=fake reason=because"));
  EXPECT_TRUE(log.waitFor(fmt::format("engine exited cleanly engine=fake pid={}", r->cmd.pid)));
  EXPECT_EQ(rt->current(), nullptr);
}

TEST_F(RuntimeTest, EngineThatIgnoresQuitIsKilledAfterTheShutdownWait) {
  auto r = start({"ignore-quit"});
  auto began = std::chrono::steady_clock::now();
  auto err = runFor(io, rt->stopProcess("because"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "signal: killed");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_TRUE(log.waitFor(fmt::format(
      "engine shutdown timeout engine=fake timeout=300ms, killing pid={}", r->cmd.pid)));
  EXPECT_TRUE(log.waitFor(fmt::format("engine exited engine=fake pid={} err=signal: killed", r->cmd.pid)));
}

TEST_F(RuntimeTest, StopOfAnExitedEngineStillInTheSlotWritesNothing) {
  TempDir dir;
  auto r = start({"plain", "record=" + dir.file("in")});
  // Raise the exit by hand while the process is still in the slot: the stop must take the
  // recorded exit and not write.
  r->setExitErr(Error::make("exit status 9"));
  r->done.raise();
  auto err = runFor(io, rt->stopProcess("late"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "exit status 9");
  EXPECT_EQ(log.count("stopping engine process engine=fake reason=late"), 1);
  // No "quit" went in: the engine still runs and answers, and its input holds only what came
  // after the stop.
  send(*r, "isready\n");
  EXPECT_EQ(nextLine(*r), "readyok");
  EXPECT_EQ(dir.read("in"), "isready\n");
}

TEST_F(RuntimeTest, TwoThousandUnreadLinesAreAllDeliveredInOrder) {
  auto r = start({"burst=2000"});
  // The reader stops at a full queue instead of dropping lines.
  ASSERT_TRUE(runUntil(io, [&] { return r->lines.size() == kEngineQueueLines; }));
  io.restart();
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_EQ(r->lines.size(), kEngineQueueLines);
  for (int i = 1; i <= 2000; ++i) {
    auto line = nextLine(*r);
    ASSERT_EQ(line, "line " + std::to_string(i));
  }
}

TEST_F(RuntimeTest, TheLastLinesBeforeAnExitAreNeverLost) {
  for (const char* cmd : {"fake lastwords\n", "quit\n"}) {
    auto r = start({"no-final-newline"});
    send(*r, cmd);
    ASSERT_TRUE(runUntil(io, [&] { return r->done.raised() && r->lines.closed(); }));
    std::vector<std::string> got;
    while (auto l = nextLine(*r)) got.push_back(*l);
    ASSERT_FALSE(got.empty()) << cmd;
    EXPECT_EQ(got.back(), std::string(cmd) == "quit\n" ? "bestmove a1a1" : "bestmove e7e5");
    // After the exit the stdin end is closed: writes fail with the closed-file error.
    auto err = runFor(io, r->input.write("isready\n"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(errClosedFile())) << *err;
  }
}

TEST_F(RuntimeTest, ChildSeesOnlyThreeDescriptorsAndDefaultSignals) {
  auto r = start({"env=CORVANE_PROBE"});
  ::setenv("CORVANE_PROBE", "x", 1);  // set after start: the child keeps the start-time value
  send(*r, "fake selfcheck\n");
  std::vector<std::string> check;
  for (std::size_t i = 0; i < kIsolatedEngineSelfcheck.size(); ++i) {
    check.push_back(nextLine(*r).value_or("<none>"));
  }
  EXPECT_EQ(check, kIsolatedEngineSelfcheck);
  EXPECT_EQ(nextLine(*r), "env CORVANE_PROBE unset");
  ::unsetenv("CORVANE_PROBE");
}

// An output line too long to read ends the reading of the output; with the output ended and
// no exit, the engine can answer nobody: the handshake fails after the moment it gives the exit
// to arrive, and leaves the stop to the caller.
TEST_F(RuntimeTest, HandshakeAfterAnOverlongOutputLineFailsAndLeavesTheProcess) {
  auto r = start({"long-line=1048576"});
  ASSERT_TRUE(runUntil(io, [&] { return r->lines.closed(); }));
  EXPECT_TRUE(log.waitFor("stdout scan error engine=fake err="));
  EXPECT_FALSE(r->done.raised());
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(reset(r).message(), "engine output ended");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);  // min(readyWait, 1s)
  EXPECT_FALSE(r->done.raised());  // the caller decides to stop it
}

// An engine that floods output and never answers the handshake: every line that comes wins
// the race against nothing, and the deadline still holds.
TEST_F(RuntimeTest, HandshakeDeadlineHoldsAgainstAnEngineThatFloodsOutput) {
  auto r = start({"plain"});
  send(*r, "fake flood 100\n");
  ASSERT_TRUE(nextLine(*r));  // the flood has begun
  auto began = std::chrono::steady_clock::now();
  Error err = reset(r);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(err.message(), "timed out waiting for readyok engine=fake remote=client:1");
  EXPECT_GE(took, cfg.readyWait - 50ms);
  EXPECT_LT(took, cfg.readyWait + 5s);
}

// The stop's one "quit" finds the input pipe of an engine that stopped reading full: the
// failure is logged, and the engine is killed after the shutdown wait.
TEST_F(RuntimeTest, QuitThatCannotBeWrittenIsLoggedAndTheEngineKilled) {
  auto r = start({"plain"});
  send(*r, "fake stopreading\n");
  auto filled = runFor(io, r->input.writeWithin(std::string(1 << 20, 'x'), 300ms));
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->is(errTimeout())) << *filled;
  auto err = runFor(io, rt->stopProcess("because"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "signal: killed");
  EXPECT_EQ(log.count("engine quit write failed engine=fake err="), 1);
  EXPECT_TRUE(log.waitFor(fmt::format(
      "engine shutdown timeout engine=fake timeout=300ms, killing pid={}", r->cmd.pid)));
}

// A line of either stream passes whole up to the limit of 1048575 bytes; a longer one ends the
// reading of its own stream, says so, and leaves the process running and answering.
struct LineLimitCase {
  const char* command;  // the fake engine command that prints the line
  std::size_t size;
  const char* scanError;  // the log line of a reading that ended, or none
};

class LineLimitTest : public RuntimeTest, public ::testing::WithParamInterface<LineLimitCase> {};

TEST_P(LineLimitTest, LinesPassWholeUpToTheLimitAndLongerOnesEndOnlyTheirStream) {
  const LineLimitCase& c = GetParam();
  const bool stdoutCase = std::string_view(c.command) == "longline";
  auto r = start({"plain"});
  send(*r, fmt::format("fake {} {}\n", c.command, c.size));
  if (c.scanError) {
    ASSERT_TRUE(runUntil(io, [&] { return log.count(c.scanError) == 1; }));
    EXPECT_EQ(log.matching({c.scanError}),
              std::vector<std::string>{std::string(c.scanError) +
                                       " engine=fake err=line longer than 1048575 bytes"});
    if (stdoutCase) {
      ASSERT_TRUE(runUntil(io, [&] { return r->lines.closed(); }));
    }
  } else if (stdoutCase) {
    auto line = nextLine(*r);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), c.size);
  } else {
    ASSERT_TRUE(runUntil(io, [&] { return log.count("engine stderr engine=fake: xxx") == 1; }));
    auto line = log.matching({"engine stderr engine=fake: "});
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].size(), std::string("engine stderr engine=fake: ").size() + c.size);
  }
  // The process still runs, and answers where its output is still read.
  EXPECT_FALSE(r->done.raised());
  if (!(stdoutCase && c.scanError)) {
    send(*r, "isready\n");
    EXPECT_EQ(nextLine(*r), "readyok");
  }
  EXPECT_EQ(log.count("scan error"), c.scanError ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    BothStreams, LineLimitTest,
    ::testing::Values(LineLimitCase{"longline", 1048575, nullptr},
                      LineLimitCase{"longline", 1048576, "stdout scan error"},
                      LineLimitCase{"longerr", 1048575, nullptr},
                      LineLimitCase{"longerr", 1100000, "stderr scan error"}),
    [](const ::testing::TestParamInfo<LineLimitCase>& info) {
      return std::string(std::string_view(info.param.command) == "longline" ? "Stdout" : "Stderr") +
             (info.param.scanError ? "OverTheLimit" : "AtTheLimit");
    });

TEST_F(RuntimeTest, StandardErrorIsLoggedLineByLine) {
  start({"stderr=warming up"});
  EXPECT_TRUE(runUntil(io, [&] { return log.count("engine stderr engine=fake: warming up") == 1; }));
}

TEST(IdleCheckInterval, FollowsTheTickTable) {
  using std::chrono::milliseconds;
  struct Case {
    Duration wait;
    Duration period;
  } cases[] = {{1h, 5s}, {15min, 5s}, {20s, 5s}, {10s, 2500ms}, {6s, 1500ms}, {4s, 1s},
               {3s, 1s}, {1s, 1s},     {0s, 5s},  {-1s, 5s}};
  for (const auto& c : cases) {
    EXPECT_EQ(idleCheckInterval(c.wait), c.period) << c.wait.count();
  }
}

}  // namespace
}  // namespace corvane
