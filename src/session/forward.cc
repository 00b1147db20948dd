#include "session/forward.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <sys/uio.h>
#include <vector>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "config/identity.h"
#include "io/net.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

ClientLineRole clientLineRole(std::string_view line) {
  std::string_view trimmed = trim(line);
  return ClientLineRole{trimmed == "quit", !trimmed.empty()};
}

namespace {

// The end of the client's input, or its failure (a reset, or the session's close).
PumpEnd endOfInput(const Error& err) {
  if (err.is(errEOF())) return PumpEnd{SessionEnd::kInputEnded, {}};
  return PumpEnd{SessionEnd::kClientGone, err};
}

// The first character of a line that is no white space; 0 for a blank one. Lines are told
// apart by it before anything is parsed.
char leadChar(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t') return c;
  }
  return 0;
}

bool firstWordIs(std::string_view line, std::string_view word) {
  std::string_view t = trim(line);
  return t.starts_with(word) && (t.size() == word.size() || t[word.size()] == ' ' ||
                                 t[word.size()] == '\t');
}

// A TLS record of a handshake (a ClientHello) begins 0x16 0x03 and a minor version.
bool looksLikeTls(std::string_view line) {
  return line.size() >= 3 && line[0] == '\x16' && line[1] == '\x03' &&
         static_cast<unsigned char>(line[2]) <= 0x04;
}

// Hands the client a line of the bridge's own through the output pump, the connection's only
// writer, behind what the engine printed so far.
void tellClient(RunningEngine& run, std::string line, const EngineRuntime& rt,
                std::string_view remote) {
  if (!run.lines.tryPush(line)) {
    logf("bridge note not sent engine={} remote={}: output queue full", rt.spec->name, remote);
  }
}

}  // namespace

asio::awaitable<PumpEnd> forwardClientInput(EngineRuntime& rt, ClientReader& reader,
                                            std::shared_ptr<RunningEngine> run,
                                            bool withholdAuth, std::string_view remote,
                                            InputCut* stop) {
  bool first = true;
  for (;;) {
    LineRead got = co_await reader.readLine();
    // Cut while it waited for the client: what came is not for this engine any more.
    if (stop && stop->cut.raised()) co_return PumpEnd{};
    if (!got.line.empty()) {
      const ClientLineRole role = clientLineRole(got.line);
      if (role.input) rt.lastInputNS = nowNS();
      // The engine outlives the session, so the client's quit never reaches it.
      if (role.quit) co_return PumpEnd{SessionEnd::kQuit, {}};
      const bool isFirst = std::exchange(first, false);
      if (isFirst && looksLikeTls(got.line)) {
        // A TLS client on a plain port: its handshake is no UCI, and no engine's business.
        logf("tls handshake on a plain port refused engine={} remote={}", rt.spec->name, remote);
        co_return PumpEnd{SessionEnd::kClientGone,
                          Error::make("a TLS handshake on a plain engine port")};
      }
      if (isFirst && withholdAuth && trim(got.line).starts_with("AUTH ")) {
        logf("auth line not passed to the engine engine={} remote={}: no token is set",
             rt.spec->name, remote);
        if (got.err) co_return endOfInput(got.err);
        continue;
      }
      std::string_view line = got.line;
      std::optional<OptionPolicy::Verdict> verdict;
      if (leadChar(line) == 's' && firstWordIs(line, "setoption")) {
        verdict = run->policy->judge(trim(line), run->options);
        if (verdict->kind == OptionPolicy::Verdict::Kind::kRefused) {
          logf("setoption refused engine={} remote={} line={}", rt.spec->name, remote,
               quote(trim(line)));
          tellClient(*run, std::move(verdict->reply), rt, remote);
          if (got.err) co_return endOfInput(got.err);
          continue;
        }
        if (verdict->kind == OptionPolicy::Verdict::Kind::kCapped) line = verdict->line;
      }
      // An engine that takes no input for the ready wait has stopped reading; without a
      // bound, a client that left meanwhile would hold the engine for ever.
      const std::uint64_t before = run->input.written();
      if (stop) stop->writing = true;
      Error werr = co_await rt.writeInput(*run, line);
      if (stop) stop->writing = false;
      const std::uint64_t wrote = run->input.written() - before;
      if (wrote != 0) {
        // The hand-over finishes a cut line with a line feed, so a line counts as the
        // command it is once its text got in.
        const std::size_t text = line.size() - (line.back() == '\n' ? 1 : 0);
        run->books.clientSent(line, wrote >= text);
        if (rt.cfg.resetOptions) run->options.noteClientLine(line);
        ++rt.metrics.linesToEngine;
      }
      if (verdict && verdict->kind == OptionPolicy::Verdict::Kind::kCapped && !werr) {
        tellClient(*run, std::move(verdict->reply), rt, remote);
      }
      if (werr.is(errTimeout())) co_return PumpEnd{SessionEnd::kEngineStuck, werr};
      if (werr) co_return PumpEnd{SessionEnd::kEngineExited, werr};
      if (stop && stop->cut.raised()) co_return PumpEnd{};
    }
    if (got.err) co_return endOfInput(got.err);
  }
}

namespace {

// `context` names the connection ("write tcp LOCAL->REMOTE"), taken while it was whole: a
// connection the peer has reset no longer tells its remote address.
Error writeError(const std::error_code& ec, const std::string& context) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error::wrap("write tcp", errClosedConn());
  }
  return Error::fromCode(ec, context);
}

// Lines taken into one batch at most; after a full batch the pump lets other tasks run, so a
// flood of queued lines cannot starve the other sessions on this thread.
constexpr std::size_t kBatchLines = 64;
// On TLS a batch leaves in records of at most this many bytes of text.
constexpr std::size_t kRecordBytes = 16 * 1024;

// Sends the lines of `batch`, in order, to a plain connection: one gathering send for all of
// them, offered to the kernel directly (the socket is non-blocking); only what a full send
// buffer leaves over waits, for at most `stallLimit` without progress.
asio::awaitable<std::error_code> sendPlain(ClientConn& dst, const std::vector<std::string>& batch,
                                           Duration stallLimit) {
  std::array<iovec, kBatchLines> iov;
  std::size_t total = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    iov[i] = iovec{const_cast<char*>(batch[i].data()), batch[i].size()};
    total += batch[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = batch.size();
  std::size_t sent = 0;
  ssize_t n = ::sendmsg(dst.socket().native_handle(), &msg, MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    co_return std::error_code(errno, std::system_category());
  }
  if (sent == total) co_return std::error_code{};
  for (const std::string& line : batch) {
    if (sent >= line.size()) {
      sent -= line.size();
      continue;
    }
    auto [ec, written] =
        co_await dst.writeAll(asio::buffer(line.data() + sent, line.size() - sent), stallLimit);
    (void)written;
    if (ec) co_return ec;
    sent = 0;
  }
  co_return std::error_code{};
}

// The same on TLS: the batch joined into records of up to kRecordBytes (a longer line goes
// in one write of its own), each offered to OpenSSL at once; only a full send buffer waits,
// and the wait finishes the same record.
asio::awaitable<std::error_code> sendTls(ClientConn& dst, const std::vector<std::string>& batch,
                                         std::string& joined, Duration stallLimit) {
  std::size_t i = 0;
  while (i < batch.size()) {
    asio::const_buffer record;
    if (batch[i].size() >= kRecordBytes) {
      record = asio::buffer(batch[i]);
      ++i;
    } else {
      joined.clear();
      while (i < batch.size() && joined.size() + batch[i].size() <= kRecordBytes) {
        joined += batch[i++];
      }
      record = asio::buffer(joined);
    }
    // More records follow right behind: they may share a segment.
    const bool more = i < batch.size();
    auto [ec, written] = dst.tlsTryWrite(record, more);
    if (ec == asio::error::would_block) {
      std::tie(ec, written) = co_await dst.writeAll(record, stallLimit);
    }
    (void)written;
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

// Whether a client winding down has been sent everything it is owed: every line the engine
// printed before the readyok it waits for.
bool delivered(const RunningEngine& run, const LineQueue& src, const Delivery& delivery) {
  return delivery.until && run.books.bridgeAnswered() >= *delivery.until &&
         src.popped() >= run.readyMark;
}

// How many lines the next batch may take: a client winding down gets nothing behind its
// readyok, which is not its own.
std::size_t batchRoom(const RunningEngine& run, const LineQueue& src, const Delivery& delivery) {
  if (!delivery.until || run.books.bridgeAnswered() < *delivery.until) return kBatchLines;
  const std::uint64_t owed = run.readyMark > src.popped() ? run.readyMark - src.popped() : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(owed, kBatchLines));
}

}  // namespace

asio::awaitable<PumpEnd> forwardEngineOutput(ClientConn& dst, RunningEngine& run,
                                             const Config& cfg, const EngineSpec& engine,
                                             const ConnEnds& ends, Event& stop,
                                             std::uint64_t& linesSent, Delivery& delivery) {
  LineQueue& src = run.lines;
  const std::string context = "write tcp " + ends.local + "->" + ends.remote;
  std::vector<std::string> batch;
  batch.reserve(kBatchLines);
  std::string joined;  // TLS: the text of one record
  for (;;) {
    if (stop.raised() || delivered(run, src, delivery)) co_return PumpEnd{};
    // Latency first: every whole line queued now leaves in this batch, and no line waits
    // for one that has not arrived. Each is taken from the queue without a copy, through the
    // identity rewrite, in order; the strings of the last batch go back to the queue for the
    // lines to come.
    src.giveBack(batch);
    const std::size_t room = batchRoom(run, src, delivery);
    while (batch.size() < room) {
      std::optional<std::string> line = src.tryPop();
      if (!line) break;
      // Only the lines of a "uci" answer begin with 'o'; a locked option's line goes.
      if ((*line)[0] == 'o' && !run.policy->show(*line)) continue;
      if (auto rewritten = rewriteIDName(*line, cfg, engine, ends.local)) {
        *line = std::move(*rewritten);
      }
      batch.push_back(std::move(*line));
    }
    if (!batch.empty()) {
      delivery.midLine = true;
      std::error_code ec = dst.tls() ? co_await sendTls(dst, batch, joined, cfg.deliveryWait)
                                     : co_await sendPlain(dst, batch, cfg.deliveryWait);
      if (ec == asio::error::timed_out) {
        co_return PumpEnd{SessionEnd::kClientStalled,
                          Error::make(fmt::format("{}: the client took nothing for {}", context,
                                                  formatDuration(cfg.deliveryWait)))};
      }
      if (ec) co_return PumpEnd{SessionEnd::kClientGone, writeError(ec, context)};
      delivery.midLine = false;
      linesSent += batch.size();
    }
    if (batch.size() == kBatchLines) {
      co_await asio::post(co_await asio::this_coro::executor, kTupleAwaitable);
      continue;
    }
    if (delivered(run, src, delivery)) co_return PumpEnd{};
    if (src.size() > 0 && batchRoom(run, src, delivery) > 0) continue;
    if (src.finished()) co_return PumpEnd{SessionEnd::kEngineExited, {}};
    // The wait only waits; a line is taken at the top, so losing one to the stop signal
    // leaves the line in the queue for the handshake. The stop's raiser wakes the queue, and
    // so does the reader when it takes the readyok a winding-down client waits for.
    co_await src.waitReadable(&stop);
  }
}

}  // namespace corvane
