// The fake engine is the stand-in for lc0 in the runtime and end-to-end tests; these pin
// down the behaviour those tests rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"

namespace corvane {
namespace {

// Each poll in these helpers waits at most this long, so an engine that hangs costs ten seconds
// and a "<timeout>" or "<still running>" marker instead of a stuck test.
constexpr int kEngineWaitMs = 10000;

// Everything the fd yields until end of input (or "<timeout>" appended).
std::string readAll(int fd) {
  // Output is gathered across reads, so a line the engine writes in two pieces ("fake split abcd"
  // as "ab" then, 50 ms later, "cd\n") comes back whole.
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Any poll result other than 1 (a timeout or an error) ends the read with the marker, so a
    // test sees what came before the stall.
    if (::poll(&p, 1, kEngineWaitMs) != 1) return out + "<timeout>";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero is end of input: every write end of the pipe is closed, normally because the
    // engine exited.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string engineExitText(const SpawnedProcess& p) {
  pollfd pfd{p.pidfd.get(), POLLIN, 0};
  // The pidfd becomes readable once the process has exited, so a poll that times out means the
  // engine is still alive.
  if (::poll(&pfd, 1, kEngineWaitMs) != 1) return "<still running>";
  auto status = reapProcess(p.pidfd.get());
  if (!status.ok()) return status.err.message();
  if (!status.value) return "<pidfd readable, still running>";
  Error err = exitErrorFromStatus(*status.value);
  // An Error that converts to false means a clean exit with status 0, which yields the empty text;
  // otherwise it is the message the cases compare, such as "exit status 3" or "signal:
  // segmentation fault".
  return err ? err.message() : "";
}

// The out field holds all of standard output; the exit field is empty on a clean exit.
struct FakeRun {
  std::string out;
  std::string exit;
};

// Starts the fake engine, sends `input`, closes its standard input and collects the rest.
FakeRun runFake(const std::vector<std::string>& args, const std::string& input) {
  // An engine that exits at once ("exit=3") may be gone before its input is written.
  ::signal(SIGPIPE, SIG_IGN);
  auto p = spawnProcess(FAKE_ENGINE, args);
  if (!p.ok()) return {"<spawn failed: " + p.err.message() + ">", ""};
  // The result is ignored: a write to an engine that has already exited fails with EPIPE instead
  // of killing the test, and its output is then simply shorter.
  if (!input.empty()) (void)!::write(p.value.stdinW.get(), input.data(), input.size());
  // Closing the write end gives the engine end of input, which ends its read loop and lets it
  // handle a last line without a line feed and return.
  p.value.stdinW.reset();
  FakeRun r;
  // Standard output is read to its end before the exit is awaited, so the engine is never waited
  // on while it still has output to write.
  r.out = readAll(p.value.stdoutR.get());
  r.exit = engineExitText(p.value);
  return r;
}

// The crlf case spells its reply out itself, since this one ends its lines in a bare line feed.
const std::string kUciReply = "id name FakeEngine 1.0\nid author corvane tests\nuciok\n";

TEST(FakeEngine, AnswersTheEngineContractAndItsModes) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wantOut;
    std::string wantExit;
  };
  // In the first case "quit" ends the engine, so the "isready" after it gets no answer; and
  // because the third case's second "stop" finds no infinite search pending, it prints nothing.
  const std::vector<Case> cases = {
      {{},
       "uci\nisready\ngo depth 1\nposition startpos\nnonsense\nquit\nisready\n",
       kUciReply + "readyok\ninfo depth 1 score cp 20 pv e2e4\nbestmove e2e4\n",
       ""},
      {{}, "isready", "readyok\n", ""},
      {{},
       "go infinite\nisready\nstop\nstop\n",
       "info depth 1 score cp 20 pv e2e4\nreadyok\nbestmove e2e4\n",
       ""},
      {{"crlf"},
       "isready\r\nuci\r\n",
       "readyok\r\nid name FakeEngine 1.0\r\nid author corvane tests\r\nuciok\r\n",
       ""},
      {{"padded-ready"}, "isready\n", " \treadyok\t \n", ""},
      {{"never-ready"}, "isready\nuci\n", kUciReply, ""},
      {{"wrong-ready"}, "isready\n", "READYOK\ninfo string readyok soon\n", ""},
      {{"ignore-quit"}, "quit\nisready\n", "readyok\n", ""},
      {{"exit=3"}, "isready\n", "", "exit status 3"},
      {{"burst=3"}, "quit\n", "line 1\nline 2\nline 3\n", ""},
      {{"long-line=5"}, "", "xxxxx\n", ""},
      {{"no-final-newline"}, "isready\nquit\n", "readyok\nbestmove a1a1", ""},
      {{"echo"}, "hello there\nuci\n\n", "echo hello there\n" + kUciReply + "echo \n", ""},
      {{"close-stdout"}, "uci\nisready\n", kUciReply, ""},
      {{},
       "fake print hi there\nfake burst 2\nfake split abcd\nfake lastwords\nisready\n",
       "hi there\nline 1\nline 2\nabcd\nbestmove e7e5\n",
       ""},
      {{}, "isready\nfake exit 7\nisready\n", "readyok\n", "exit status 7"},
      {{}, "fake crash\n", "", "signal: segmentation fault"},
      {{"tagged=lc0"},
       "position startpos tag=z\nfake burst 2\nisready\nfake burstexit 3\nisready\n",
       "info string burst 1 of 2 tag=z\ninfo string burst 2 of 2 tag=z\nreadyok\n"
       "info string burst 1 of 3 tag=z\ninfo string burst 2 of 3 tag=z\n"
       "info string burst 3 of 3 tag=z\n",
       ""},
  };
  // Every case spawns an engine of its own, and the input is printed with a failure to tell the
  // cases apart.
  for (const Case& c : cases) {
    FakeRun r = runFake(c.args, c.input);
    EXPECT_EQ(r.out, c.wantOut) << c.input;
    EXPECT_EQ(r.exit, c.wantExit) << c.input;
  }
}

// The lines the fake engine started with `args` prints after `input`, up to and with the line
// `until`, and then whatever it prints for `moreMs`; "<timeout>" last when `until` never came.
std::vector<std::string> talkToFake(const std::vector<std::string>& args, const std::string& input,
                                    const std::string& until, int moreMs) {
  // Unlike runFake, this helper leaves standard input open, so the engine stays up until it is
  // killed at the end.
  auto p = spawnProcess(FAKE_ENGINE, args);
  if (!p.ok()) return {"<spawn failed: " + p.err.message() + ">"};
  (void)!::write(p.value.stdinW.get(), input.data(), input.size());
  std::vector<std::string> lines;
  std::string pending;
  int waitMs = kEngineWaitMs;
  for (bool seen = false;;) {
    pollfd out{p.value.stdoutR.get(), POLLIN, 0};
    // Before `until` a timeout is a failure; after it, the timeout is only the end of the extra
    // moreMs window, and a moreMs of 0 takes just what is already readable.
    if (::poll(&out, 1, waitMs) != 1) {
      if (!seen) lines.push_back("<timeout>");
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out.fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // Complete lines are cut off the front of pending; a trailing partial line stays there and is
    // dropped when the loop ends.
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      lines.push_back(pending.substr(0, lf));
      // Only the first match switches the wait, so a second copy of `until` does not restart the
      // window.
      if (lines.back() == until && !seen) {
        seen = true;
        waitMs = moreMs;
      }
    }
  }
  (void)killProcess(p.value.pidfd.get());
  (void)engineExitText(p.value);
  // engineExitText is called above only to reap the killed engine; its text is ignored.
  return lines;
}

// Tagged searches, as Stockfish and lc0 run them: the tag of the last position on every line
// of the search a "go" started, and what a "go", "position" or "ucinewgame" during a search
// does in each style.
TEST(FakeEngine, TaggedSearchesSayWhoseTheyAreAndBehaveAsTheirEngine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string until;
    int moreMs;
    // These are matched as whole lines, each one searched for from the line where the one before
    // it was found.
    std::vector<std::string> inOrder;  // lines that come in this order
    // These are matched as substrings of the whole output, so "tag=b" rules out every line of the
    // second position's search.
    std::vector<std::string> absent;   // texts no line contains
  };
  const Case cases[] = {
      {"Stockfish: a go during a finite search waits for it",
       {"tagged=sf"},
       "position startpos tag=a\ngo movetime 40\nposition startpos tag=b\ngo depth 2\nisready\n",
       "bestmove e2e4 tag=b",
       0,
       {"info depth 1 score cp 20 nodes 100 string tag=a", "bestmove e2e4 tag=a", "readyok",
        "bestmove e2e4 tag=b"},
       {}},
      {"Stockfish: a position during a search leaves it running, its bestmove comes late",
       {"tagged=sf", "late-bestmove=100"},
       "position startpos tag=a\ngo infinite\nposition startpos tag=b\nstop\nisready\n",
       "bestmove e2e4 tag=a",
       0,
       {"readyok", "info depth 99 score cp 31 nodes 9900 string tag=a", "bestmove e2e4 tag=a"},
       {"tag=b"}},
      {"Stockfish: ucinewgame waits for the search",
       {"tagged=sf"},
       "position startpos tag=a\ngo nodes 30\nucinewgame\nisready\n",
       "readyok",
       0,
       {"bestmove e2e4 tag=a", "readyok"},
       {}},
      {"lc0: a go during a search ends it without a bestmove",
       {"tagged=lc0"},
       "position startpos tag=a\ngo infinite\nposition startpos tag=b\ngo nodes 30\n",
       "bestmove e2e4 tag=b",
       100,
       {"bestmove e2e4 tag=b"},
       {"bestmove e2e4 tag=a"}},
      {"lc0: a position after a stop waits for the stopped search's bestmove",
       {"tagged=lc0", "late-bestmove=100"},
       "position startpos tag=a\ngo infinite\nstop\nposition startpos tag=b\nisready\n",
       "readyok",
       0,
       {"bestmove e2e4 tag=a", "readyok"},
       {"tag=b"}},
      {"lc0: ucinewgame ends the search",
       {"tagged=lc0"},
       "position startpos tag=a\ngo infinite\nucinewgame\nstop\nisready\n",
       "readyok",
       100,
       {"readyok"},
       {"bestmove"}},
      {"a late bestmove drawn from the seeded generator",
       {"tagged=sf", "late-max=50", "seed=7"},
       "position startpos tag=a\ngo infinite\nstop\n",
       "bestmove e2e4 tag=a",
       0,
       {"bestmove e2e4 tag=a"},
       {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = talkToFake(c.args, c.input, c.until, c.moreMs);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    auto at = lines.begin();
    for (const std::string& want : c.inOrder) {
      at = std::find(at, lines.end(), want);
      // Once a wanted line is missing, the search position is at the end, so every later line of
      // the case is reported missing too.
      EXPECT_NE(at, lines.end()) << c.name << ": no \"" << want << "\" in order in\n" << all;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(all.find(text), std::string::npos) << c.name << ": \"" << text << "\" in\n" << all;
    }
  }
}

TEST(FakeEngine, RecordsItsRawInputAndWritesStartupTextToStderr) {
  char tmpl[] = "/tmp/corvane-fake-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string record = dir + "/input";
  auto p = spawnProcess(FAKE_ENGINE, {"record=" + record, "stderr=starting up"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  // The input mixes a CR LF, an empty line and a last line without a line feed; the record file
  // must equal these bytes raw, the carriage return included.
  const std::string input = "uci\r\nstop\n\nlast without newline";
  ASSERT_EQ(::write(p.value.stdinW.get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  p.value.stdinW.reset();
  // The stderr text is written at start-up, before any input is read; "stop" with no infinite
  // search pending and the unknown last line print nothing, so standard output holds only the uci
  // reply.
  EXPECT_EQ(readAll(p.value.stderrR.get()), "starting up\n");
  EXPECT_EQ(readAll(p.value.stdoutR.get()), kUciReply);
  EXPECT_EQ(engineExitText(p.value), "");
  std::stringstream got;
  got << std::ifstream(record).rdbuf();
  EXPECT_EQ(got.str(), input);
  // The temporary directory from mkdtemp is removed by a shell command, and its result is not
  // checked.
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(FakeEngine, StopReadingKeepsItRunningWithInputClosed) {
  auto p = spawnProcess(FAKE_ENGINE, {"stop-reading", "burst=1"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  p.value.stdinW.reset();
  char buf[16];
  pollfd out{p.value.stdoutR.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&out, 1, kEngineWaitMs), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(out.fd, buf, sizeof buf))), "line 1\n");
  pollfd exited{p.value.pidfd.get(), POLLIN, 0};
  // A poll result of 0 after 50 ms means the pidfd did not become readable, so the process had not
  // exited.
  EXPECT_EQ(::poll(&exited, 1, 50), 0);  // not gone although its input is closed
  // As in engineExitText, an Error that converts to false means no error, so the kill itself
  // succeeded.
  EXPECT_FALSE(killProcess(p.value.pidfd.get()));
  EXPECT_EQ(engineExitText(p.value), "signal: killed");
}

}  // namespace
}  // namespace corvane
