// The benchmark's engine: a UCI engine that answers at once and costs next to nothing, so
// that what the benchmark measures is the path between client and engine. Arguments are
// ignored (the bridge may pass lc0's). Commands, one per line on standard input:
//   uci          "id name echo", "id author corvane bench", "uciok"
//   isready      "readyok"
//   go ...       one info line, then "bestmove e2e4"
//   flood N      N realistic "info depth ... pv ..." lines of about 100 bytes, then
//                "bestmove e2e4"
//   quit         exit 0 (so does the end of standard input)
// Anything else ("stop", "ucinewgame", "position ...") is ignored. Every output line leaves
// in one write(2), as an engine that flushes each line does. Standard library only.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void writeAll(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(0);  // the reader has gone
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void say(std::string_view line) { writeAll(line.data(), line.size()); }

// One line as a search prints it: the numbers move from line to line like a real search's.
size_t infoLine(char* out, size_t cap, long i) {
  static const char* const kMoves[] = {"e2e4 e7e5 g1f3 b8c6", "d2d4 g8f6 c2c4 e7e6",
                                       "g1f3 d7d5 g2g3 c7c5", "c2c4 e7e5 b1c3 g8f6"};
  long depth = 10 + i % 25;
  int n = std::snprintf(out, cap,
                        "info depth %ld seldepth %ld multipv 1 score cp %ld nodes %ld nps %ld "
                        "time %ld pv %s\n",
                        depth, depth + 7, 20 + i % 40, 1000000 + i * 37, 1500000 + i % 9973,
                        100 + i / 8, kMoves[i % 4]);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void handle(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line == "isready") {
    say("readyok\n");
  } else if (line == "uci") {
    say("id name echo\n");
    say("id author corvane bench\n");
    say("uciok\n");
  } else if (line == "quit") {
    std::exit(0);
  } else if (line.substr(0, 3) == "go " || line == "go") {
    char buf[256];
    writeAll(buf, infoLine(buf, sizeof buf, 0));
    say("bestmove e2e4\n");
  } else if (line.substr(0, 6) == "flood ") {
    long count = std::strtol(std::string(line.substr(6)).c_str(), nullptr, 10);
    char buf[256];
    for (long i = 0; i < count; ++i) writeAll(buf, infoLine(buf, sizeof buf, i));
    say("bestmove e2e4\n");
  }
}

}  // namespace

int main() {
  std::string pending;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      handle(std::string_view(pending).substr(start, lf - start));
    }
    pending.erase(0, start);
  }
}
