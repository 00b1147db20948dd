/*
 * Runs one scripted client against the bridge, then judges what it received. runScript drives a
 * ScriptConn through the script's steps and its leave. ScriptConn writes the local address and the
 * way the stream ended straight into the ClientRun it refers to, so that run must outlive it.
 * summarize then turns the raw bytes into counts and tags, and checkClient compares those with
 * what the script was owed, given the facts the bridge's log adds.
 */
#include "testing/random_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Clamped at zero because poll treats a negative timeout as waiting forever; a passed deadline
// must mean an immediate check instead.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// The client's connection and what came over it. Closes the socket on every way out.
class ScriptConn {
 public:
  ScriptConn(ClientRun& run, const ClientLimits& limits) : run_(run), limits_(limits) {}
  const std::string& bytes() const { return bytes_; }
  ~ScriptConn() { closeNow(false); }
  ScriptConn(const ScriptConn&) = delete;
  ScriptConn& operator=(const ScriptConn&) = delete;

  // On failure run_.addr stays empty, which checkClient reports as a connection failure; an fd
  // left open here is closed by the destructor.
  bool connect(unsigned short port, bool smallWindow) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (smallWindow) {
      // The kernel doubles it. Not smaller: with a window below the sender's segment size
      // (half the largest window seen, tens of KiB on loopback) the kernel sends only by
      // window probes, a segment every few hundred milliseconds.
      int size = 65536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &mine.sin_addr, host, sizeof host);
    run_.addr = fmt::format("{}:{}", host, ntohs(mine.sin_port));
    return true;
  }

  bool ended() const { return ended_; }

  // Sends all of `bytes` within the write limit; false when the connection takes no more.
  bool send(const std::string& bytes) {
    // One deadline covers the whole send, not each chunk. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of SIGPIPE.
    const auto deadline = Clock::now() + limits_.write;
    for (std::size_t off = 0; off < bytes.size();) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A spurious wake-up after poll goes back to poll with the time that is left.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One read of at most `most` bytes, waiting up to `waitMs`; false when nothing came.
  bool readOnce(std::size_t most, int waitMs) {
    if (ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, std::min(most, sizeof buf), MSG_DONTWAIT);
    // A transient error only means nothing came; any other error, or zero bytes, ends the stream
    // for good.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
      ended_ = true;
      run_.end = n == 0 ? StreamEnd::Clean : StreamEnd::Reset;
      return false;
    }
    bytes_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads as `how` says until `deadline` or the end of the stream.
  void readUntil(Reading how, Clock::time_point deadline) {
    const Script& s = run_.script;
    while (!ended_ && Clock::now() < deadline) {
      // Stalled reads nothing at all, so the receive buffer fills and the bridge must cope with a
      // client that has stopped taking data.
      if (how == Reading::Stalled) {
        std::this_thread::sleep_until(deadline);  // the stall is the behaviour under test
      } else if (how == Reading::Slow) {
        readOnce(s.slowChunk, std::min(msLeft(deadline), 50));
        std::this_thread::sleep_for(
            std::min<Clock::duration>(s.slowPause, deadline - Clock::now()));
      } else {
        readOnce(65536, msLeft(deadline));
      }
    }
  }

  // Reads normally until the whole line `line` has come; false at the end or the limit.
  bool awaitLine(const std::string& line, milliseconds limit) {
    // The buffer is checked before any read, so a line that already arrived during an earlier step
    // counts at once.
    const auto deadline = Clock::now() + limit;
    while (!hasLine(line)) {
      if (ended_ || Clock::now() >= deadline) return false;
      readOnce(65536, msLeft(deadline));
    }
    return true;
  }

  // Only a whole line matches: preceded by the start or a line feed, followed by a line feed. In
  // "xreadyok\nreadyok\n" the hit at 1 is skipped and the one at 9 counts.
  bool hasLine(const std::string& line) const {
    for (std::size_t at = bytes_.find(line + "\n"); at != std::string::npos;
         at = bytes_.find(line + "\n", at + 1)) {
      if (at == 0 || bytes_[at - 1] == '\n') return true;
    }
    return false;
  }

  // A half close: the bridge reads end of input but can still write to this client.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Closes; with `reset`, so that the peer sees a reset. What has arrived is read first
  // otherwise, so that the close is a plain one.
  void closeNow(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
      // A linger of zero makes close send a reset.
      linger lg{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
      // Data left unread in the receive buffer would make the kernel reset instead of closing
      // plainly. The drain stops at 64 reads of up to 64 KiB, and a read here may still record the
      // stream's end.
      for (int i = 0; i < 64 && readOnce(65536, 0); ++i) {
      }
    }
    ::close(fd_);
    // Makes later calls no-ops, as the destructor's is after an explicit close.
    fd_ = -1;
  }

 private:
  ClientRun& run_;
  const ClientLimits& limits_;
  int fd_ = -1;
  bool ended_ = false;
  std::string bytes_;
};

void leave(ScriptConn& conn, ClientRun& run, const ClientLimits& limits) {
  const Script& s = run.script;
  if (!conn.ended()) {
    if (s.leave == Leave::Quit) conn.send("quit\n");
    if (s.leave == Leave::HalfClose) conn.shutdownWrite();
  }
  // Close and Reset do not wait for the bridge's end of stream, so run.end is whatever reading
  // recorded before.
  if (s.leave == Leave::Close || s.leave == Leave::Reset) {
    if (!conn.ended()) conn.closeNow(s.leave == Leave::Reset);
    return;
  }
  // The deadline is taken before the slow phase, so finalSlowFor uses up part of limits.end.
  const auto deadline = Clock::now() + limits.end;
  if (s.finalReading == Reading::Slow) conn.readUntil(Reading::Slow, Clock::now() + s.finalSlowFor);
  conn.readUntil(Reading::Normal, deadline);
  if (!conn.ended()) run.end = StreamEnd::TimedOut;
}

}  // namespace

ClientRun runScript(Script script, unsigned short port, const std::function<std::size_t()>& logMark,
                    const ClientLimits& limits) {
  ClientRun run;
  run.script = std::move(script);
  const Script& s = run.script;
  ScriptConn conn(run, limits);
  // Taken before connecting, so the session's "connection start" lies at or after logFrom.
  // servedMark below ends the client's wait for checkHoldCuts.
  run.logFrom = logMark();
  if (!conn.connect(port, s.smallWindow)) return run;
  // The script needs at least one step; the first one's readyok decides whether the client was
  // served.
  conn.send(s.steps.front().send);
  run.stepsSent = 1;
  run.served = conn.awaitLine("readyok", limits.turn);
  run.servedMark = logMark();
  if (!run.served) {
    if (conn.ended()) run.endedAtStep = 0;
    // An unserved client leaves with a reset.
    conn.closeNow(true);
  } else {
    for (std::size_t i = 1; i < s.steps.size() && !conn.ended(); ++i) {
      const Step& st = s.steps[i];
      // The result is ignored: the step goes ahead even when that bestmove did not come.
      if (!st.awaitBestmove.empty())
        conn.awaitLine("bestmove e2e4 tag=" + st.awaitBestmove, limits.answer);
      // Set before the send, so an exit counts as asked for even if the send then fails.
      if (s.exits() && i + 1 == s.steps.size()) run.exitBegun = true;
      if (!st.send.empty() && !conn.send(st.send)) break;
      run.stepsSent = static_cast<int>(i) + 1;
      conn.readUntil(st.reading, Clock::now() + st.readFor);
    }
    // The index of the last step sent: with steps 0 to 3 sent, stepsSent is 4 and endedAtStep is
    // 3, which checkClient compares with the script's last step.
    if (conn.ended()) run.endedAtStep = run.stepsSent - 1;
    leave(conn, run, limits);
  }
  run.received = summarize(conn.bytes(), s);
  return run;
}

// The last "tag=" in the line, up to the next space or the end: "bestmove e2e4 tag=a7 ponder"
// gives "a7".
std::string tagOfLine(std::string_view line) {
  std::size_t at = line.rfind("tag=");
  if (at == std::string_view::npos) return {};
  return std::string(line.substr(at + 4, line.find(' ', at) - (at + 4)));
}

Received summarize(const std::string& bytes, const Script& script) {
  Received r;
  r.bytes = bytes.size();
  std::map<std::string, std::set<long>> burstSeen;
  constexpr std::string_view kBurst = "info string burst ";
  std::size_t start = 0;
  // Only whole lines are examined; bytes after the last line feed become cutTail.
  for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
    const std::string_view line(bytes.data() + start, lf - start);
    const std::string tag = tagOfLine(line);
    if (!tag.empty() && !script.tags.count(tag) && r.foreignLines++ == 0) {
      r.firstForeign = line;
    }
    if (line == "readyok") ++r.readyoks;
    if (line.substr(0, 9) == "bestmove " && !tag.empty()) r.bestmoveTags.insert(tag);
    // "info string burst 3 of 10 tag=b1" adds 3 under "10 tag=b1". Distinct indices are counted,
    // so a repeated line counts once, and the key matches checkOwed's lookup.
    if (line.substr(0, kBurst.size()) == kBurst) {
      const std::size_t of = line.find(" of ");
      if (of != std::string_view::npos) {
        burstSeen[std::string(line.substr(of + 4))].insert(
            std::atol(std::string(line.substr(kBurst.size(), of - kBurst.size())).c_str()));
      }
    }
  }
  r.cutTail = bytes.substr(start);
  for (const auto& [burst, ks] : burstSeen) r.burstLines[burst] = ks.size();
  return r;
}

namespace {

void checkOwed(const ClientRun& run, const SessionFacts& facts, std::vector<Finding>& out) {
  const Script& s = run.script;
  const Received& got = run.received;
  // Everything is owed only when the client read to the end and the hold limit did not end its
  // session; more readyoks than isreadys is a finding either way.
  const bool allDue = s.readsToEnd() && !facts.holdEnded;
  if (got.readyoks > s.isreadys || (allDue && got.readyoks != s.isreadys)) {
    out.push_back({"one readyok per isready",
                   fmt::format("{} readyok for {} isready", got.readyoks, s.isreadys)});
  }
  if (allDue && !s.exits()) {
    for (const std::string& tag : s.stopped) {
      if (!got.bestmoveTags.count(tag)) {
        out.push_back({"every stopped search answered", "no bestmove for tag=" + tag});
      }
    }
  }
  for (const Burst& b : s.bursts) {
    auto it = got.burstLines.find(fmt::format("{} tag={}", b.lines, b.tag));
    const std::size_t lines = it == got.burstLines.end() ? 0 : it->second;
    // With the hold limit the burst may never have reached the engine; if it did, all of it
    // came before the wind-down's readyok.
    const bool due = allDue || (facts.holdEnded && s.readsToEnd() && lines > 0);
    if (!due || lines == static_cast<std::size_t>(b.lines)) continue;
    out.push_back({b.exits ? "every line before an exit delivered" : "every burst line delivered",
                   fmt::format("{} of {} lines of tag={}", lines, b.lines, b.tag)});
  }
}

}  // namespace

std::vector<Finding> checkClient(const ClientRun& run, const SessionFacts& facts) {
  std::vector<Finding> out;
  const Script& s = run.script;
  const Received& got = run.received;
  // Foreign and torn lines are checked even when the connection failed or was not served.
  if (got.foreignLines) {
    out.push_back({"no foreign line", fmt::format("{} line(s) of other clients, the first: \"{}\"",
                                                  got.foreignLines, got.firstForeign)});
  }
  // Only a clean end must fall on a line boundary; a reset or time-out may cut a line.
  if (run.end == StreamEnd::Clean && !got.cutTail.empty()) {
    out.push_back({"no torn line", fmt::format("the stream ends in \"{}\" after {} bytes",
                                               got.cutTail, got.bytes)});
  }
  if (run.addr.empty()) {
    out.push_back({"every client served", "the connection failed"});
    return out;
  }
  if (!run.served) {
    out.push_back({"every client served", run.endedAtStep == 0
                                              ? "the stream ended before the first readyok"
                                              : "no readyok for the first isready in time"});
    return out;
  }
  if (run.end == StreamEnd::TimedOut) {
    out.push_back({"an end of stream after the leave", "no end in time"});
  }
  // For a script that exits, the stream ending during its last step is expected, not early.
  const bool exitDue = s.exits() && run.endedAtStep == static_cast<int>(s.steps.size()) - 1;
  if (run.endedAtStep >= 0 && !facts.holdEnded && !exitDue) {
    out.push_back({"no end before the leave",
                   fmt::format("the stream ended during step {}", run.endedAtStep)});
  }
  checkOwed(run, facts, out);
  return out;
}

}  // namespace corvane::testing
