#include "cmd/corvane-connect/relay.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "cmd/corvane-connect/tls.h"

namespace corvane::connect {

namespace {

constexpr std::string_view kRefusal = "unauthorized\n";
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::string_view kScanPrefix = "ZEV_A64DED_";
constexpr std::string_view kScanEnd = "scanisdone";

std::string addressText(const HostPort& hp) {
  if (hp.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", hp.host, hp.port);
  return hp.host + ":" + hp.port;
}

// The system resolver cannot be told to give up, so it runs on a thread of its own that the
// caller stops waiting for at `deadline`. The thread owns what it shares with the caller; a
// late answer is dropped with it.
Result<std::vector<SocketAddress>> resolveWithin(const HostPort& target,
                                                 std::chrono::steady_clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<SocketAddress>> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host = target.host, port = target.port] {
    auto r = resolveHost(host, port);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return errTimeout();
  return std::move(shared->result);
}

// What happened, for the info string line.
std::string noAnswer(Duration limit) { return "no answer within " + formatDuration(limit); }

// The bridge's side of the relay, on the main thread: bridge bytes to the standard output.
// Ends the process.
[[noreturn]] void pumpBridgeOutput(Channel& conn, const Settings& s, const std::atomic<bool>& inputDone) {
  RefusalWatch watch;
  std::string buf(kReadSize, '\0');
  for (;;) {
    Result<std::size_t> got = conn.receive(buf.data(), buf.size());
    if (!got.ok() || got.value == 0) {
      // A TLS error instead of the first answer: the bridge refused the client certificate,
      // or the session broke; its message says which.
      if (!got.ok() && s.tls.enabled && !watch.passed()) failToGui(got.err.message());
      if (watch.refusalBegun()) {
        failToGui(fmt::format("{} refused the token", s.server));
      }
      // A close before any answer, while the GUI still waits for one: the bridge dropped the
      // AUTH line, or its engine could not start; only its log knows which.
      if (!watch.passed() && !inputDone) {
        failToGui(fmt::format("{} closed the connection before the engine answered: {}; the "
                              "bridge's log has the reason",
                              s.server,
                              s.token.empty() ? "an engine that could not be started"
                                              : "a refused token or an engine that could not "
                                                "be started"));
      }
      if (!got.ok() && !inputDone) {
        failToGui(fmt::format("connection to {} lost: {}", s.server, got.err));
      }
      // The GUI did not end the session: the engine went, or the bridge stopped it. A GUI
      // that is told nothing would wait for an answer that never comes.
      if (!inputDone) failToGui("the bridge closed the session");
      exitNow(0);
    }
    std::string_view bytes(buf.data(), got.value);
    std::string released;
    if (!watch.passed()) {
      released = watch.take(bytes);
      if (watch.refused()) {
        failToGui(s.token.empty()
                      ? fmt::format("{} wants a token: set CORVANE_TOKEN, or give -token-file "
                                    "or a token-file line in the settings file",
                                    s.server)
                      : fmt::format("{} refused the token", s.server));
      }
      bytes = released;
    }
    if (Error err = writeStdout(bytes)) {
      writeStderr(fmt::format("corvane-connect: the standard output is gone: {}\n", err));
      exitNow(1);
    }
  }
}

}  // namespace

std::string RefusalWatch::take(std::string_view bytes) {
  std::string all = held_;
  all.append(bytes);
  std::size_t n = std::min(all.size(), kRefusal.size());
  if (std::string_view(all).substr(0, n) != kRefusal.substr(0, n)) {
    state_ = State::kPassed;
    held_.clear();
    return all;
  }
  if (all.size() >= kRefusal.size()) {
    state_ = State::kRefused;
    held_.clear();
    return {};
  }
  held_ = std::move(all);
  return {};
}

bool QuitWatch::feed(std::string_view bytes) {
  bool quit = false;
  for (char c : bytes) {
    if (c == '\n') {
      quit = quit || (!overlong_ && trim(line_) == "quit");
      line_.clear();
      overlong_ = false;
    } else if (line_.size() < 32) {
      line_.push_back(c);
    } else {
      overlong_ = true;
    }
  }
  return quit;
}

std::string scanEntry(std::string_view line) {
  if (line.substr(0, kScanPrefix.size()) != kScanPrefix) return std::string(line);
  std::string_view rest = line.substr(kScanPrefix.size());
  // <host>_<port>_<name>: the first "_<digits>_" ends the host.
  for (std::size_t i = rest.find('_'); i != std::string_view::npos; i = rest.find('_', i + 1)) {
    std::size_t j = i + 1;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    if (j > i + 1 && j < rest.size() && rest[j] == '_' && i > 0) {
      HostPort hp{std::string(rest.substr(0, i)), std::string(rest.substr(i + 1, j - i - 1))};
      return fmt::format("{} {}", rest.substr(j + 1), addressText(hp));
    }
  }
  return std::string(line);
}

Result<Socket> connectTo(const HostPort& target, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Result<std::vector<SocketAddress>> addrs = resolveWithin(target, deadline);
  if (addrs.err.is(errTimeout())) {
    return Error::make(fmt::format("cannot resolve {}: {}", target.host, noAnswer(limit)));
  }
  if (!addrs.ok()) return Error::wrap("cannot resolve " + target.host, addrs.err);
  Error last = Error::make("no address");
  for (const SocketAddress& a : addrs.value) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      last = errTimeout();
      break;
    }
    Result<Socket> sock = connectAddress(a, std::chrono::duration_cast<Duration>(left));
    if (sock.ok()) return std::move(sock.value);
    last = sock.err;
  }
  if (last.is(errTimeout())) {
    return Error::make(fmt::format("cannot connect to {}: {}", addressText(target), noAnswer(limit)));
  }
  return Error::wrap("cannot connect to " + addressText(target), last);
}

void failToGui(std::string_view what) {
  std::string line = fmt::format("info string corvane-connect: {}\n", what);
  (void)writeStdout(line);
  writeStderr(line);
  exitNow(1);
}

void runRelay(const Settings& s) {
  // The connect limit covers the TLS handshake too.
  const auto deadline = std::chrono::steady_clock::now() + s.connectTimeout;
  Result<Socket> sock = connectTo(s.target, s.connectTimeout);
  if (!sock.ok()) failToGui(sock.err.message());
  std::unique_ptr<Channel> conn;
  if (s.tls.enabled) {
    Result<std::unique_ptr<Channel>> tls =
        startTls(std::move(sock.value), s.tls, s.target, s.server, deadline, s.connectTimeout);
    if (!tls.ok()) failToGui(tls.err.message());
    conn = std::move(tls.value);
  } else {
    conn = std::make_unique<PlainChannel>(std::move(sock.value));
  }
  // Shared with the input thread for the rest of the process's life, which ends with
  // exitNow() while that thread may still be blocked in its read: never freed.
  struct Relay {
    std::unique_ptr<Channel> conn;
    std::atomic<bool> inputDone{false};  // the GUI said quit or closed the input
  };
  auto* relay = new Relay{std::move(conn)};
  if (!s.token.empty()) {
    if (Error err = relay->conn->sendAll("AUTH " + s.token + "\n")) {
      if (s.tls.enabled) {
        // TLS 1.3 tells a client that the bridge refused its certificate only after the
        // handshake: the alert saying why waits to be read before the connection's reset.
        char alert[512];
        Result<std::size_t> got = relay->conn->receive(alert, sizeof alert);
        failToGui(got.ok() ? err.message() : got.err.message());
      }
      failToGui(fmt::format("cannot send to {}: {}", s.server, err));
    }
  }
  std::thread([relay] {
    QuitWatch quit;
    std::string buf(kReadSize, '\0');
    for (;;) {
      Result<std::size_t> got = readStdin(buf.data(), buf.size());
      if (!got.ok() || got.value == 0) break;
      std::string_view bytes(buf.data(), got.value);
      // Marked before the send, so that the close the quit brings finds it.
      if (quit.feed(bytes)) relay->inputDone = true;
      // A failed send means the bridge has gone; the main thread hears that from its read.
      if (relay->conn->sendAll(bytes)) return;
    }
    relay->inputDone = true;
    (void)relay->conn->shutdownSend();
  }).detach();
  pumpBridgeOutput(*relay->conn, s, relay->inputDone);
}

int runScan(const Settings& s) {
  auto fail = [&](const std::string& what) {
    writeStderr(fmt::format("corvane-connect: {}\n", what));
    return 1;
  };
  Result<Socket> conn = connectTo(s.target, s.connectTimeout);
  if (!conn.ok()) return fail(conn.err.message());
  Socket& sock = conn.value;
  (void)sock.setReceiveTimeout(s.connectTimeout);
  if (Error err = sock.sendAll("scan\n")) return fail(fmt::format("cannot send to {}: {}", s.server, err));
  std::string reply;
  std::string buf(4096, '\0');
  for (;;) {
    Result<std::size_t> got = sock.receive(buf.data(), buf.size());
    if (!got.ok()) return fail(fmt::format("reading from {}: {}", s.server, got.err));
    if (got.value == 0) break;
    reply.append(buf.data(), got.value);
  }
  std::string out;
  bool complete = false;
  for (std::string_view rest = reply; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line == kScanEnd) {
      complete = true;
      break;
    }
    if (!line.empty()) out += scanEntry(line) + "\n";
  }
  if (!complete) {
    return fail(fmt::format("{} gave no scan answer; is it a corvane management port?", s.server));
  }
  if (Error err = writeStdout(out)) return fail(err.message());
  return 0;
}

}  // namespace corvane::connect
