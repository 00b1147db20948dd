#include "fake_tagged.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string_view firstWordOf(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_first_of(" \t", b);
  return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// The number after `key` in `line` ("go nodes 300": 300 after "nodes"), or -1.
long numberAfter(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return -1;
  return std::atol(std::string(line.substr(at + key.size())).c_str());
}

// How long a "go" searches: -1 for as long as it takes to be stopped.
long searchMs(std::string_view line) {
  if (line.find("infinite") != std::string_view::npos) return -1;
  if (long ms = numberAfter(line, " movetime "); ms >= 0) return ms;
  if (long n = numberAfter(line, " nodes "); n >= 0) return n;
  if (long d = numberAfter(line, " depth "); d >= 0) return d * 10;
  return -1;
}

std::string tagOf(std::string_view line) {
  size_t at = line.find("tag=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + 4);
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

std::string withTag(std::string text, const std::string& tag, std::string_view glue) {
  if (!tag.empty()) text.append(glue).append("tag=").append(tag);
  return text;
}

// One search at a time. `gen_` names the current search: a search thread prints only under
// the lock and only while its generation is current, so a search that lc0 drops prints
// nothing more once the input thread has read the line that drops it. `running_` stays set
// from the "go" until the bestmove (a stopped search's late one included) or the drop; a
// stopped search is never dropped, and sleeps out its delay without the lock, so that the
// input thread takes its lines meanwhile.
class TaggedEngine {
 public:
  explicit TaggedEngine(const TaggedSettings& s) : s_(s), rng_(s.seed) {}

  void position(std::string_view line) {
    std::unique_lock lock(mu_);
    if (lc0()) dropLocked(lock);
    tag_ = tagOf(line);
  }

  void go(std::string_view line) {
    std::unique_lock lock(mu_);
    if (lc0()) dropLocked(lock);
    cv_.wait(lock, [&] { return !running_; });  // Stockfish's input thread waits here
    const long gen = ++gen_;
    running_ = true;
    stopping_ = false;
    std::thread([this, gen, tag = tag_, ms = searchMs(line)] { search(gen, tag, ms); }).detach();
  }

  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = running_;
    cv_.notify_all();
  }

  // "ucinewgame": lc0 drops a running search, Stockfish waits for its end.
  void newGame() {
    std::unique_lock lock(mu_);
    if (lc0()) dropLocked(lock);
    cv_.wait(lock, [&] { return !running_; });
  }

  // Stockfish waits for the end of a running search; lc0 takes options during one (and
  // applies them at the next).
  void setOption() {
    std::unique_lock lock(mu_);
    if (!lc0()) cv_.wait(lock, [&] { return !running_; });
  }

  void burst(long n, bool thenExit) {
    std::unique_lock lock(mu_);
    const std::string tail = " of " + std::to_string(n);
    for (long k = 1; k <= n; ++k) {
      s_.say(withTag("info string burst " + std::to_string(k) + tail, tag_, " "));
    }
    if (thenExit) std::_Exit(0);
  }

 private:
  bool lc0() const { return s_.style == TaggedStyle::Lc0; }

  // lc0 ends a running search without a bestmove; one that "stop" has ended still sends its
  // bestmove, and lc0 waits for its workers to finish first.
  void dropLocked(std::unique_lock<std::mutex>& lock) {
    if (!running_) return;
    if (stopping_) {
      cv_.wait(lock, [&] { return !running_; });
      return;
    }
    ++gen_;
    running_ = false;
    cv_.notify_all();
  }

  long lateMs() {
    std::lock_guard lock(rngMu_);
    if (s_.lateMaxMs >= 0) return std::uniform_int_distribution<long>(0, s_.lateMaxMs)(rng_);
    return s_.lateMs >= 0 ? s_.lateMs : 2;
  }

  void search(long gen, const std::string& tag, long ms) {
    const auto began = Clock::now();
    std::unique_lock lock(mu_);
    for (int depth = 1;; ++depth) {
      if (gen_ != gen) return;
      if (stopping_) break;
      if (ms >= 0 && Clock::now() - began >= milliseconds(ms)) break;
      s_.say(withTag("info depth " + std::to_string(depth) + " score cp 20 nodes " +
                         std::to_string(depth * 100),
                     tag, " string "));
      cv_.wait_for(lock, milliseconds(10));
    }
    if (stopping_) {
      // The workers finish what they have in hand before the bestmove goes out.
      lock.unlock();
      std::this_thread::sleep_for(milliseconds(lateMs()));
      lock.lock();
      s_.say(withTag("info depth 99 score cp 31 nodes 9900", tag, " string "));
    }
    s_.say(withTag("bestmove e2e4", tag, " "));
    running_ = false;
    cv_.notify_all();
  }

  TaggedSettings s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
  std::string tag_;
  long gen_ = 0;
  bool running_ = false;
  bool stopping_ = false;
};

// Never destroyed: detached search threads may still wait on it when the process ends.
TaggedEngine* engine = nullptr;

}  // namespace

void startTagged(const TaggedSettings& settings) { engine = new TaggedEngine(settings); }

bool handleTagged(std::string_view line) {
  const std::string_view cmd = firstWordOf(line);
  if (cmd == "position") {
    engine->position(line);
  } else if (cmd == "go" && line.find("perft") == std::string_view::npos) {
    engine->go(line);
  } else if (cmd == "stop") {
    engine->stop();
  } else if (cmd == "ucinewgame") {
    engine->newGame();
  } else if (cmd == "setoption") {
    engine->setOption();
  } else if (cmd == "fake" && line.find(" burstexit ") != std::string_view::npos) {
    engine->burst(numberAfter(line, " burstexit "), true);
  } else if (cmd == "fake" && line.find(" burst ") != std::string_view::npos) {
    engine->burst(numberAfter(line, " burst "), false);
  } else {
    return false;
  }
  return true;
}

}  // namespace fake
