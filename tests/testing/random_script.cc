#include "testing/random_script.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace corvane::testing {

namespace {

using std::chrono::milliseconds;

// The draw and what the engine will owe: the search that may be running (lc0 drops it at a
// "position", "go" or "ucinewgame"), the searches stopped, which always answer, and the tag
// of the last position, which the engine's burst lines carry.
class Drawing {
 public:
  Drawing(std::uint64_t seed, EngineStyle style, const std::string& name)
      : rng_(seed), style_(style) {
    s_.name = name;
    s_.seed = seed;
  }

  Script draw() {
    s_.smallWindow = chance(30);
    s_.slowChunk = static_cast<std::size_t>(between(32, 256));
    s_.slowPause = milliseconds(between(5, 30));
    s_.steps.push_back({"isready\n", Reading::Normal, milliseconds(0), ""});
    s_.isreadys = 1;
    for (int n = between(1, 5); n > 0; --n) step();
    const int end = between(0, 99);
    if (end < 12) {
      endWithExit();
    } else if (end < 27) {
      endWithFlood();
    } else {
      const int r = between(0, 99);
      s_.leave = r < 35   ? Leave::Quit
                 : r < 60 ? Leave::HalfClose
                 : r < 80 ? Leave::Close
                          : Leave::Reset;
      s_.finalReading = chance(40) ? Reading::Slow : Reading::Normal;
    }
    s_.finalSlowFor = milliseconds(between(1000, 7000));
    return s_;
  }

 private:
  // A burst, and the engine's exit right after it.
  void endWithExit() {
    std::string text = ensurePosition();
    const long lines = between(500, 3000);
    text += fmt::format("fake burstexit {}\n", lines);
    s_.bursts.push_back({posTag_, lines, true});
    s_.steps.push_back({text, Reading::Normal, milliseconds(0), ""});
    const Leave after[] = {Leave::Quit, Leave::HalfClose, Leave::Wait};
    s_.leave = after[between(0, 2)];
    s_.finalReading = chance(40) ? Reading::Slow : Reading::Normal;
  }

  // A client with a small window that asks for more than the connection's buffers hold
  // (megabytes on loopback) and whether the engine is ready, leaves and reads the rest slowly
  // for a while: the bridge must wait for it.
  void endWithFlood() {
    s_.smallWindow = true;
    std::string text = ensurePosition();
    const long lines = between(150000, 250000);
    text += fmt::format("fake burst {}\nisready\n", lines);
    s_.bursts.push_back({posTag_, lines, false});
    ++s_.isreadys;
    s_.steps.push_back({text, Reading::Normal, milliseconds(between(0, 100)), ""});
    s_.leave = chance(50) ? Leave::Quit : Leave::HalfClose;
    s_.finalReading = Reading::Slow;
  }

  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return between(0, 99) < percent; }
  bool lc0() const { return style_ == EngineStyle::Lc0; }

  void step() {
    const int r = between(0, 99);
    std::string text;
    bool waits = false;  // the engine takes the text only once a stopped search has answered
    if (r < 40) {
      text = search();
      waits = true;
    } else if (r < 50) {
      text = position();
      waits = lc0();
    } else if (r < 62 && live_) {
      text = stop();
    } else if (r < 76) {
      text = "isready\n";
      ++s_.isreadys;
    } else if (r < 88) {
      text = ensurePosition();
      const long lines = chance(10) ? between(40000, 100000) : between(200, 2000);
      text += fmt::format("fake burst {}\n", lines);
      s_.bursts.push_back({posTag_, lines, false});
    } else if (r < 93) {
      text = newGame();
      waits = true;
    }
    const int how = between(0, 99);
    Step st{text,
            how < 60   ? Reading::Normal
            : how < 85 ? Reading::Slow
                       : Reading::Stalled,
            milliseconds(0), ""};
    st.readFor = milliseconds(st.reading == Reading::Normal ? between(0, 200)
                              : st.reading == Reading::Slow ? between(100, 400)
                                                            : between(100, 1000));
    // As a GUI does after a stop: wait for the bestmove before what would wait for it in the
    // engine, so that the engine's readyok never waits for more than one late bestmove.
    if (waits && unanswered_) st.awaitBestmove = *std::exchange(unanswered_, std::nullopt);
    s_.steps.push_back(st);
  }

  std::string stop() {
    if (!live_) return "stop\n";
    s_.stopped.insert(*live_);
    unanswered_ = live_;
    live_.reset();
    return "stop\n";
  }

  // A stop of its own ahead of a step that would wait for the running search: Stockfish takes
  // no "go" or "ucinewgame" until the search ends.
  void stopFirst() { s_.steps.push_back({stop(), Reading::Normal, milliseconds(0), ""}); }

  // lc0 ends a running search without a bestmove (a stopped one still gives its own).
  void lc0Drops() {
    if (lc0()) live_.reset();
  }

  std::string position() {
    posTag_ = fmt::format("{}s{}", s_.name, ++positions_);
    s_.tags.insert(posTag_);
    lc0Drops();
    return chance(50) ? "position startpos tag=" + posTag_ + "\n"
                      : "position startpos moves e2e4 e7e5 tag=" + posTag_ + "\n";
  }

  std::string ensurePosition() { return posTag_.empty() ? position() : std::string(); }

  std::string search() {
    if (live_ && (!lc0() || chance(30))) stopFirst();
    std::string text = position();
    const int kind = between(0, 99);
    if (kind < 40) {
      text += "go infinite\n";
    } else if (kind < 60) {
      text += fmt::format("go movetime {}\n", between(30, 500));
    } else if (kind < 80) {
      text += fmt::format("go nodes {}\n", between(30, 500));
    } else {
      text += fmt::format("go depth {}\n", between(3, 50));
    }
    live_ = posTag_;
    return text;
  }

  std::string newGame() {
    if (live_ && !lc0()) stopFirst();
    lc0Drops();
    return "ucinewgame\n";
  }

  std::mt19937_64 rng_;
  EngineStyle style_;
  Script s_;
  int positions_ = 0;
  std::string posTag_;
  std::optional<std::string> live_;
  std::optional<std::string> unanswered_;  // the last search stopped, until a step awaits it
};

}  // namespace

Script drawScript(std::uint64_t seed, EngineStyle style, const std::string& name) {
  return Drawing(seed, style, name).draw();
}

const char* readingName(Reading r) {
  switch (r) {
    case Reading::Normal:
      return "normal";
    case Reading::Slow:
      return "slow";
    case Reading::Stalled:
      return "stalled";
  }
  return "?";
}

const char* leaveName(Leave l) {
  switch (l) {
    case Leave::Quit:
      return "quit";
    case Leave::HalfClose:
      return "half-close";
    case Leave::Close:
      return "close";
    case Leave::Reset:
      return "reset";
    case Leave::Wait:
      return "wait for the end";
  }
  return "?";
}

std::string Script::describe() const {
  std::string out = fmt::format("{} (seed {}, {} window, slow reads {} B every {} ms):", name, seed,
                                smallWindow ? "small" : "default", slowChunk, slowPause.count());
  for (const Step& st : steps) {
    std::string sent = st.send;
    for (char& c : sent) c = c == '\n' ? ';' : c;
    const std::string await =
        st.awaitBestmove.empty() ? "" : "await the bestmove of tag=" + st.awaitBestmove + ";";
    out += fmt::format(" [{}{} read {} {} ms]", await, sent.empty() ? "-" : sent,
                       readingName(st.reading), st.readFor.count());
  }
  out += fmt::format(" then {}", leaveName(leave));
  if (readsToEnd() && finalReading == Reading::Slow) {
    out +=
        fmt::format(", reading slowly for {} ms, then normally to the end", finalSlowFor.count());
  } else if (readsToEnd()) {
    out += ", reading normally to the end";
  }
  return out;
}

}  // namespace corvane::testing
