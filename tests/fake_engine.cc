// A stand-in UCI engine for the tests. By default it honours the engine contract: it answers
// "uci", "isready" and "go", exits on "quit" or at the end of its input, and ignores the
// rest. Arguments switch on misbehaviours (combinable):
//   crlf              end every output line in CR LF
//   padded-ready      answer isready with " \treadyok\t "
//   never-ready       ignore isready
//   wrong-ready       answer isready with "READYOK" and "info string readyok soon"
//   ignore-quit       do nothing on quit
//   exit=N            exit with status N right after start (after the start-up output below)
//   burst=N           print "line 1" .. "line N" at start
//   long-line=N       print one line of N 'x' bytes at start
//   stderr=TEXT       print TEXT as a line on standard error at start
//   no-final-newline  on quit print "bestmove a1a1" without a line feed, then exit 0
//   close-stdout      close standard output after the first command line, keep running
//   stop-reading      never read standard input (sleep until killed)
//   record=PATH       append every byte received on standard input, raw, to PATH
//   echo              answer every line that is no known command with "echo <line>"
//   env=NAME          name a variable that "fake selfcheck" reports (may be given again)
//   late-bestmove=MS  print the "bestmove" of a stopped infinite search MS milliseconds after
//                     "stop", from a thread of its own, while "isready" is answered at once
//                     (as real engines do, whose search thread prints it); likewise the
//                     total of "go perft"; as in Stockfish, a "go", "ucinewgame" or
//                     "setoption" waits until that thread has printed
//   options           list options on "uci", names and defaults with spaces and empty ones
//                     among them (the list is kOptionLines below)
//   newgame-load=MS   answer the first isready after the first "ucinewgame" or "position" only
//                     after MS milliseconds, as an engine that loads its network then does
//   no-uciok          answer "uci" without the closing "uciok"
//   lc0               search as lc0 does: a "go" runs on a search thread of its own, which
//                     prints "info depth N" every 10 ms and, for a finite search ("go nodes N"
//                     or "go movetime MS": N or MS milliseconds), its "bestmove" at the end;
//                     "stop" ends the search and its "bestmove" comes late-bestmove MS (default
//                     2) after, while "isready" is answered at once; a "go", "position" or
//                     "ucinewgame" during a search ends it without a "bestmove" (after a
//                     "stop" it waits for the bestmove instead, as lc0 does); "go perft"
//                     gets "error Unexpected token: perft" and no bestmove
//   no-weights        with lc0: every "go" gets "error Cannot read weights" and no bestmove
//   tagged=sf|lc0     tagged searches (fake_tagged.h): every "info" and "bestmove" of a search
//                     ends with the "tag=XYZ" of the last "position"; searches behave as
//                     Stockfish's or lc0's do on a "go", "position", "ucinewgame" or
//                     "setoption" during a search; a stopped search's bestmove comes
//                     late-bestmove MS (default 2) after "stop"; "fake burst N" prints tagged
//                     lines, and "fake burstexit N" prints them and then exits with status 0
//   late-max=MS       with tagged: a stopped search's bestmove comes a delay drawn uniformly
//                     from 0..MS after "stop" instead
//   seed=N            with late-max: the generator's seed (default: from the pid and the clock,
//                     so that every process draws its own delays)
// Commands sent as lines: "fake exit N", "fake print TEXT", "fake burst N", "fake crash"
// (SIGSEGV, no core file), "fake selfcheck" (lines "fds 0 1 2", "sigign HEX", "sigblk HEX",
// and "env NAME=VALUE" or "env NAME unset" for every env=NAME), "fake args" ("argv" and every
// argument, argv[0] first), "fake split TEXT" (the first half of TEXT, 50 ms later the rest
// with the line feed), "fake lastwords" ("bestmove e7e5", then exit 0 at once), "fake
// stopreading" (never read standard input again; sleep until killed), "fake closeout" (close
// standard output, keep running), "fake longline N" (one line of N 'x' bytes), "fake longerr N"
// (the same on standard error), "fake flood N"
// (lines of exactly N bytes, "flood 1 xxx...", "flood 2 xxx...", without end and without
// reading standard input again).
// Every output line goes out in one write(2), straight away. Standard library only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_tagged.h"

namespace {

struct Options {
  bool crlf = false;
  bool paddedReady = false;
  bool neverReady = false;
  bool wrongReady = false;
  bool ignoreQuit = false;
  bool noFinalNewline = false;
  bool closeStdout = false;
  bool stopReading = false;
  bool echo = false;
  int exitCode = -1;
  long burst = 0;
  long longLine = -1;
  std::string stderrText;
  bool hasStderr = false;
  std::string recordPath;
  std::vector<std::string> envNames;
  long lateBestmoveMs = -1;
  bool options = false;
  bool noUciok = false;
  long newgameLoadMs = -1;
  bool lc0 = false;
  bool noWeights = false;
  std::string tagged;
  long lateMaxMs = -1;
  unsigned long seed = 0;
  bool seeded = false;
  std::vector<std::string> argv;
};

Options opts;
bool stdoutClosed = false;
bool infinitePending = false;
bool loadPending = false;
bool loaded = false;

const char* const kOptionLines[] = {
    "option name Debug Log File type string default",
    "option name Threads type spin default 1 min 1 max 1024",
    "option name Hash type spin default 16 min 1 max 33554432",
    "option name Clear Hash type button",
    "option name Ponder type check default false",
    "option name MultiPV type spin default 1 min 1 max 500",
    "option name Style type combo default Solid Play var Solid Play var Wild",
    "option name SyzygyPath type string default <empty>",
    "option name Weights File type string default /data/net one.pb.gz",
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed standard output is part of some tests; keep going
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string eol() { return opts.crlf ? "\r\n" : "\n"; }

void say(std::string_view text, int fd = STDOUT_FILENO) {
  if (fd == STDOUT_FILENO && stdoutClosed) return;
  std::string line(text);
  line += eol();
  writeAll(fd, line);
}

void burst(long n) {
  for (long i = 1; i <= n; ++i) say("line " + std::to_string(i));
}

// Lines of `size` bytes, numbered, for as long as standard output takes them.
[[noreturn]] void flood(size_t size) {
  for (long i = 1;; ++i) {
    std::string line = "flood " + std::to_string(i) + " ";
    if (line.size() < size) line.append(size - line.size(), 'x');
    line += eol();
    for (std::string_view rest(line); !rest.empty();) {
      ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::_Exit(0);  // nobody reads any more
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

void record(const char* data, size_t n) {
  if (opts.recordPath.empty() || n == 0) return;
  // Opened per chunk so that the self-check never sees an extra descriptor.
  int fd = ::open(opts.recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, std::string_view(data, n));
  ::close(fd);
}

std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

void selfcheck() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  std::string line = "fds";
  for (int fd : fds) line += " " + std::to_string(fd);
  say(line);
  say("sigign " + statusField("SigIgn"));
  say("sigblk " + statusField("SigBlk"));
  for (const std::string& name : opts.envNames) {
    const char* v = std::getenv(name.c_str());
    say(v ? "env " + name + "=" + v : "env " + name + " unset");
  }
}

void crash() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);  // no core file in the test's working directory
  ::signal(SIGSEGV, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGSEGV);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGSEGV);
  std::_Exit(99);  // not reached
}

std::string_view firstWord(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_first_of(" \t", b);
  return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// "fake WHAT REST": REST is everything after the one space or tab that follows WHAT.
void fakeCommand(std::string_view line) {
  line.remove_prefix(line.find("fake") + 4);
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return;
  line.remove_prefix(b);
  size_t e = line.find_first_of(" \t");
  std::string_view what = line.substr(0, e);
  std::string_view rest = e == std::string_view::npos ? std::string_view{} : line.substr(e + 1);
  if (what == "exit") {
    std::_Exit(std::atoi(std::string(rest).c_str()));
  } else if (what == "print") {
    say(rest);
  } else if (what == "burst") {
    burst(std::atol(std::string(rest).c_str()));
  } else if (what == "flood") {
    flood(static_cast<size_t>(std::atol(std::string(rest).c_str())));
  } else if (what == "crash") {
    crash();
  } else if (what == "selfcheck") {
    selfcheck();
  } else if (what == "args") {
    std::string out = "argv";
    for (const std::string& a : opts.argv) out += " " + a;
    say(out);
  } else if (what == "split") {
    if (stdoutClosed) return;
    size_t half = (rest.size() + 1) / 2;
    writeAll(STDOUT_FILENO, rest.substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeAll(STDOUT_FILENO, std::string(rest.substr(half)) + eol());
  } else if (what == "lastwords") {
    say("bestmove e7e5");
    std::_Exit(0);
  } else if (what == "stopreading") {
    for (;;) ::pause();
  } else if (what == "closeout") {
    opts.closeStdout = true;  // after this command, as with close-stdout
  } else if (what == "longline") {
    say(std::string(static_cast<size_t>(std::atol(std::string(rest).c_str())), 'x'));
  } else if (what == "longerr") {
    say(std::string(static_cast<size_t>(std::atol(std::string(rest).c_str())), 'x'), STDERR_FILENO);
  }
}

void quit() {
  if (opts.ignoreQuit) return;
  if (opts.noFinalNewline && !stdoutClosed) writeAll(STDOUT_FILENO, "bestmove a1a1");
  std::_Exit(0);
}

// lc0's searches: one at a time, on a thread of its own. A search that is dropped (the next
// "go", "position" or "ucinewgame") prints nothing more: its generation is no longer current
// by the time the input thread reads the next line, and the search prints only under the lock
// and only while current.
class Lc0Search {
 public:
  void go(std::string_view line) {
    std::unique_lock lock(mu_);
    dropLocked(lock);
    if (opts.noWeights) {
      sayLocked("error Cannot read weights from /nonexistent/weights.pb.gz");
      return;
    }
    long limitMs = -1;  // infinite
    for (const char* key : {"nodes", "movetime"}) {
      size_t at = line.find(key);
      if (at != std::string_view::npos) {
        limitMs = std::atol(std::string(line.substr(at + std::string_view(key).size())).c_str());
      }
    }
    const long gen = ++generation_;
    running_ = true;
    stopping_ = false;
    std::thread([this, gen, limitMs] { search(gen, limitMs); }).detach();
  }
  void stop() {
    std::unique_lock lock(mu_);
    if (!running_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // "position" and "ucinewgame" end a running search without a bestmove.
  void drop() {
    std::unique_lock lock(mu_);
    dropLocked(lock);
  }

 private:
  // A search that "stop" has ended still sends its bestmove: lc0 waits for its workers
  // then, as it does for any search it takes down after a stop. One that runs is dropped.
  void dropLocked(std::unique_lock<std::mutex>& lock) {
    if (!running_) return;
    if (stopping_) {
      cv_.wait(lock, [this] { return !running_; });
      return;
    }
    ++generation_;
    running_ = false;
    cv_.notify_all();
  }
  static void sayLocked(std::string_view text) { say(text); }

  void search(long gen, long limitMs) {
    using namespace std::chrono;
    const auto began = steady_clock::now();
    std::unique_lock lock(mu_);
    for (int depth = 1;; ++depth) {
      if (generation_ != gen) return;
      if (stopping_) break;
      if (limitMs >= 0 && steady_clock::now() - began >= milliseconds(limitMs)) break;
      say("info depth " + std::to_string(depth) + " seldepth " + std::to_string(depth) +
          " nodes " + std::to_string(depth * 10) + " score cp 18 pv e2e4");
      cv_.wait_for(lock, milliseconds(10));
    }
    // The workers finish what they have in hand before the bestmove goes out.
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(opts.lateBestmoveMs >= 0 ? opts.lateBestmoveMs : 2));
    lock.lock();
    if (generation_ != gen) return;
    say("info depth 9 seldepth 9 nodes 90 score cp 18 pv e2e4 e7e5");
    say("bestmove e2e4 ponder e7e5");
    running_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  long generation_ = 0;
  bool running_ = false;
  bool stopping_ = false;
};

Lc0Search lc0Search;

// lc0's answers to what it searches with; true when the line was one of them.
bool handleLc0(std::string_view line) {
  std::string_view cmd = firstWord(line);
  if (cmd == "go" && line.find("perft") != std::string_view::npos) {
    say("error Unexpected token: perft");
  } else if (cmd == "go") {
    lc0Search.go(line);
  } else if (cmd == "stop") {
    lc0Search.stop();
  } else if (cmd == "position" || cmd == "ucinewgame") {
    lc0Search.drop();
  } else {
    return false;
  }
  return true;
}

// The thread that prints a stopped search's late answer, as Stockfish's search thread does:
// "go", "ucinewgame" and "setoption" wait for it to finish before they are taken.
std::thread searchThread;
void waitForSearch() {
  if (searchThread.joinable()) searchThread.join();
}

void handle(std::string_view line) {
  if (!opts.tagged.empty() && fake::handleTagged(line)) return;
  if (opts.lc0 && handleLc0(line)) return;
  std::string_view cmd = firstWord(line);
  if (cmd == "go" || cmd == "ucinewgame" || cmd == "setoption") waitForSearch();
  if (cmd == "uci") {
    say("id name FakeEngine 1.0");
    say("id author corvane tests");
    if (opts.options) {
      for (const char* line : kOptionLines) say(line);
    }
    if (!opts.noUciok) say("uciok");
  } else if (cmd == "isready") {
    if (opts.neverReady) return;
    if (loadPending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.newgameLoadMs));
      loadPending = false;
    }
    if (opts.wrongReady) {
      say("READYOK");
      say("info string readyok soon");
    } else {
      say(opts.paddedReady ? " \treadyok\t " : "readyok");
    }
  } else if (cmd == "go" && line.find("perft") != std::string_view::npos) {
    // A move count, as engines that have it print it: no bestmove, a total, and blank lines;
    // with late-bestmove=MS it comes MS milliseconds later from a thread of its own.
    auto count = [] {
      std::string out = "a2a3: 1" + eol() + eol() + "Nodes searched: 1" + eol() + eol();
      writeAll(STDOUT_FILENO, out);
    };
    if (opts.lateBestmoveMs >= 0) {
      searchThread = std::thread([count, ms = opts.lateBestmoveMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (!stdoutClosed) count();
      });
    } else if (!stdoutClosed) {
      count();
    }
  } else if (cmd == "go") {
    say("info depth 1 score cp 20 pv e2e4");
    if (line.find("infinite") != std::string_view::npos) {
      infinitePending = true;
    } else {
      say("bestmove e2e4");
    }
  } else if (cmd == "stop") {
    if (infinitePending && opts.lateBestmoveMs >= 0) {
      waitForSearch();
      searchThread = std::thread([ms = opts.lateBestmoveMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        say("info depth 9 score cp 31 pv e2e4 e7e5");
        say("bestmove e2e4 ponder e7e5");
      });
    } else if (infinitePending) {
      say("bestmove e2e4");
    }
    infinitePending = false;
  } else if (cmd == "quit") {
    quit();
  } else if (cmd == "fake") {
    fakeCommand(line);
  } else if (cmd == "ucinewgame" || cmd == "position") {
    if (opts.newgameLoadMs >= 0 && !loaded) loadPending = loaded = true;
  } else if (cmd == "setoption" || cmd == "ponderhit" ||
             cmd == "debug" || cmd == "register") {
    // known, nothing to answer
  } else if (opts.echo) {
    say("echo " + std::string(line));
  }
}

void afterCommand() {
  if (!opts.closeStdout || stdoutClosed) return;
  // /dev/null takes descriptor 1, so that no later open reuses it; the pipe's write end goes.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  } else {
    ::close(STDOUT_FILENO);
  }
  stdoutClosed = true;
}

void parseArgs(int argc, char** argv) {
  const std::pair<const char*, bool*> switches[] = {
      {"crlf", &opts.crlf},
      {"padded-ready", &opts.paddedReady},
      {"never-ready", &opts.neverReady},
      {"wrong-ready", &opts.wrongReady},
      {"ignore-quit", &opts.ignoreQuit},
      {"no-final-newline", &opts.noFinalNewline},
      {"close-stdout", &opts.closeStdout},
      {"stop-reading", &opts.stopReading},
      {"echo", &opts.echo},
      {"options", &opts.options},
      {"no-uciok", &opts.noUciok},
      {"lc0", &opts.lc0},
      {"no-weights", &opts.noWeights},
  };
  for (int i = 0; i < argc; ++i) opts.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    std::string key = a.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    for (const auto& [name, flag] : switches) {
      if (key == name) *flag = true;
    }
    if (key == "exit") opts.exitCode = std::atoi(value.c_str());
    if (key == "burst") opts.burst = std::atol(value.c_str());
    if (key == "long-line") opts.longLine = std::atol(value.c_str());
    if (key == "stderr") opts.stderrText = value, opts.hasStderr = true;
    if (key == "record") opts.recordPath = value;
    if (key == "env") opts.envNames.push_back(value);
    if (key == "late-bestmove") opts.lateBestmoveMs = std::atol(value.c_str());
    if (key == "newgame-load") opts.newgameLoadMs = std::atol(value.c_str());
    if (key == "tagged") opts.tagged = value;
    if (key == "late-max") opts.lateMaxMs = std::atol(value.c_str());
    if (key == "seed") opts.seed = std::strtoul(value.c_str(), nullptr, 10), opts.seeded = true;
  }
}

void startTaggedSearches() {
  if (opts.tagged.empty()) return;
  fake::TaggedSettings s;
  s.style = opts.tagged == "lc0" ? fake::TaggedStyle::Lc0 : fake::TaggedStyle::Stockfish;
  s.lateMs = opts.lateBestmoveMs;
  s.lateMaxMs = opts.lateMaxMs;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  s.seed = opts.seeded ? opts.seed
                       : static_cast<unsigned long>(::getpid()) * 2654435761UL ^
                             static_cast<unsigned long>(now);
  s.say = [](std::string_view text) { say(text); };
  fake::startTagged(s);
}

}  // namespace

int main(int argc, char** argv) {
  parseArgs(argc, argv);
  startTaggedSearches();
  if (opts.hasStderr) say(opts.stderrText, STDERR_FILENO);
  burst(opts.burst);
  if (opts.longLine >= 0) say(std::string(static_cast<size_t>(opts.longLine), 'x'));
  if (opts.exitCode >= 0) std::_Exit(opts.exitCode);
  if (opts.stopReading) {
    for (;;) ::pause();
  }

  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    record(buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle(line);
      afterCommand();
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    handle(line);
  }
  return 0;
}
