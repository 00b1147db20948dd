#include "engine/runtime.h"

#include <asio/post.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <sys/wait.h>

#include <climits>
#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/args.h"
#include "io/fd_reserve.h"
#include "io/io_thread.h"
#include "io/line_reader.h"
#include "process/process.h"

namespace corvane {

using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

RunningEngine::RunningEngine(const asio::any_io_executor& ex, EngineCommand command)
    : cmd(std::move(command)), input(ex), lines(ex, kEngineQueueLines), done(ex), exitWatch(ex) {}

Error RunningEngine::adopt(UniqueFd& stdinFd, UniqueFd& pidfd) {
  std::error_code ec;
  exitWatch.assign(pidfd.get(), ec);
  if (ec) return Error::fromCode(ec, "assign");
  pidfd.release();
  return input.adopt(stdinFd);
}

EngineRuntime::EngineRuntime(const asio::any_io_executor& ex, const EngineSpec* s, Config c)
    : spec(s), cfg(std::move(c)), sessionMu(ex), lastInputNS(nowNS()), ex_(ex) {}

std::shared_ptr<RunningEngine> EngineRuntime::current() {
  assertOnIoThread();
  return run;
}

Result<std::shared_ptr<RunningEngine>> EngineRuntime::ensureRunning(
    const std::vector<std::string>& args, const std::string& remote) {
  if (auto existing = current()) return existing;

  // The token has been read into the config; an engine has no business with it.
  std::vector<std::string> withheld;
  if (!cfg.authTokenEnv.empty()) withheld.push_back(cfg.authTokenEnv);
  // The pipes and the pidfd take the reserve's places, however many clients hold the rest.
  Result<SpawnedProcess> spawned = [&] {
    DescriptorReserve::Lend lend(descriptorReserve());
    return spawnProcess(spec->lc0Path, args, withheld);
  }();
  if (!spawned.ok()) return spawned.err;
  SpawnedProcess& p = spawned.value;
  // Until its record owns it, a process that cannot be watched is killed and collected, on an
  // error and on an exception alike.
  struct Discard {
    SpawnedProcess* p;
    ~Discard() {
      if (p) discardProcess(*p);
    }
  } discard{&p};

  if (testFault_) testFault_("start");
  auto r = std::make_shared<RunningEngine>(ex_, EngineCommand{spec->lc0Path, args, p.pid});
  if (Error err = r->adopt(p.stdinW, p.pidfd)) return err;
  discard.p = nullptr;
  run = r;
  lastInputNS = nowNS();
  ++metrics.engineStarts;
  logf("engine started engine={} remote={} pid={} cmd={} args={}", spec->name, remote, p.pid,
       spec->lc0Path, formatList(args));

  spawnTask(ex_, "engine stdout reader", readStdout(r, std::move(p.stdoutR)));
  spawnTask(ex_, "engine stderr reader", readStderr(r, std::move(p.stderrR)));
  spawnTask(ex_, "engine waiter", waitExit(r));
  return r;
}

namespace {

// Cuts one line of engine output: the line feed and one carriage return before it go.
std::string_view engineLineText(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

namespace {

// The pipe as an Asio descriptor; `fd` lets go of it only once it is registered.
Descriptor adoptPipe(const asio::any_io_executor& ex, UniqueFd& fd) {
  Descriptor pipe(ex);
  std::error_code ec;
  pipe.assign(fd.get(), ec);
  if (!ec) fd.release();
  return pipe;
}

}  // namespace

asio::awaitable<void> EngineRuntime::readStdout(std::shared_ptr<RunningEngine> r, UniqueFd fd) {
  Descriptor pipe = adoptPipe(ex_, fd);
  LineReader<Descriptor> reader(pipe, kEngineLineInitial, kEngineLineLimit, "read |0");
  bool queued = false;  // lines queued since the last read of the pipe
  for (;;) {
    // Lines already buffered and room in the queue take no suspension: a burst of output is
    // cut and queued straight from the buffer.
    LineRead got;
    if (std::optional<LineRead> buffered = reader.tryTakeLine()) {
      got = *buffered;
    } else {
      if (std::exchange(queued, false)) {
        // What was just queued goes to the client before the pipe is read again: the reply
        // leaves first, and an engine that keeps printing has meanwhile given the next read
        // something to take, where a read at once would mostly find the pipe empty.
        co_await asio::post(ex_, kTupleAwaitable);
      }
      got = co_await reader.readLine();
    }
    if (!got.line.empty()) {
      queued = true;
      std::string_view text = engineLineText(got.line);
      std::string line = r->lines.spareLine();
      line.reserve(text.size() + 1);
      line.append(text).push_back('\n');
      if (!r->lines.tryPush(line)) {
        // A queue that stays full after the engine has gone would hold this task for good:
        // nobody takes lines from a dead engine's queue any more.
        bool queued = co_await r->lines.push(std::move(line), r->done);
        if (!queued) break;
      }
    }
    if (got.err) {
      if (!got.err.is(errEOF())) {
        logf("stdout scan error engine={} err={}", spec->name, got.err);
        r->lines.close();
        // Nobody reads the engine's output any more, but closing the pipe now would kill it
        // with SIGPIPE: it keeps running (and blocks on its full pipe) until it exits or is
        // stopped, and the pipe is closed with it.
        co_await r->done.wait();
      }
      break;
    }
  }
  r->lines.close();
}

asio::awaitable<void> EngineRuntime::readStderr(std::shared_ptr<RunningEngine> r, UniqueFd fd) {
  Descriptor pipe = adoptPipe(ex_, fd);
  LineReader<Descriptor> reader(pipe, kEngineLineInitial, kEngineLineLimit, "read |0");
  for (;;) {
    LineRead got = co_await reader.readLine();
    if (!got.line.empty()) {
      logf("engine stderr engine={}: {}", spec->name, engineLineText(got.line));
    }
    if (got.err) {
      if (!got.err.is(errEOF())) {
        logf("stderr scan error engine={} err={}", spec->name, got.err);
        co_await r->done.wait();  // as for stdout: the engine must not die of SIGPIPE
      }
      break;
    }
  }
}

asio::awaitable<void> EngineRuntime::waitExit(std::shared_ptr<RunningEngine> r) {
  Error exitError;
  bool signalled = false;
  for (;;) {
    auto [ec] = co_await r->exitWatch.async_wait(Descriptor::wait_read, kTupleAwaitable);
    if (ec && ec != asio::error::interrupted) {
      exitError = Error::fromCode(ec, "wait");
      break;
    }
    auto status = reapProcess(r->exitWatch.native_handle());
    if (!status.ok()) {
      exitError = status.err;
      break;
    }
    if (status.value) {
      signalled = WIFSIGNALED(*status.value);
      exitError = exitErrorFromStatus(*status.value);
      break;
    }
    // A wake-up is only a hint: the process still runs, so it has not exited.
  }
  r->input.close();
  r->setExitErr(exitError);
  r->done.raise();
  if (run == r) run.reset();
  metrics.countExit(r->stoppedAs.value_or(signalled ? EngineExit::kSignal : EngineExit::kExit));
  if (exitError) {
    logf("engine exited engine={} pid={} err={}", spec->name, r->cmd.pid, exitError);
  } else {
    logf("engine exited cleanly engine={} pid={}", spec->name, r->cmd.pid);
  }
  // An engine that went by itself (a crash) is made warm again for the next client; one the
  // bridge stopped (the idle stop frees the GPU) is not.
  if (cfg.preload && !r->stoppedAs && !preloadPending_) {
    preloadPending_ = true;
    spawnTask(ex_, "engine preload", preloadAgain());
  }
}

bool EngineRuntime::drainLines(RunningEngine& r) {
  bool answered = false;
  while (auto line = r.lines.tryPop()) {
    if (r.inFlight.noteTaken(*line) == InFlight::Taken::kAnswer) answered = true;
  }
  return answered;
}

namespace {

// Gives the exit of an engine that looks dead the moment it takes to be collected: up to
// kExitGrace (at most `readyWait`), or until it is.
asio::awaitable<void> awaitExitGrace(RunningEngine& r, Duration readyWait) {
  if (r.done.raised()) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor);
  grace.expires_after(std::min<Duration>(readyWait, kExitGrace));
  co_await (r.done.wait() || grace.async_wait(kTupleAwaitable));
}

}  // namespace

asio::awaitable<Error> EngineRuntime::exitAfterOutputEnded(std::shared_ptr<RunningEngine> r) {
  // An engine that exits closes its output a moment before its exit can be collected. Taking
  // the end of the output for "no exit" would hand the dead process to the next session,
  // which would then end at once without a word; so wait a moment for the exit. An engine
  // that closed its output (or wrote a line too long to read) but keeps running cannot answer
  // anyone any more: that is a failed handshake, so that the process is stopped and the next
  // session gets a fresh one.
  co_await awaitExitGrace(*r, cfg.readyWait);
  if (!r->done.raised()) co_return Error::make("engine output ended");
  co_return r->exitErr();
}

asio::awaitable<Error> EngineRuntime::takeOutputUntil(
    std::shared_ptr<RunningEngine> r, Duration wait,
    const std::function<bool(const std::string&)>& enough,
    const std::function<Error()>& timedOut) {
  // The deadline is also checked between lines: a line that is always ready would win every
  // race against the timer, and an engine that floods output would never time out.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(ex_);
  timer.expires_at(deadline);
  for (;;) {
    while (auto line = r->lines.tryPop()) {
      if (enough(*line)) co_return Error{};
    }
    if (r->lines.finished()) {
      Error ended = co_await exitAfterOutputEnded(r);
      co_return ended;
    }
    if (r->done.raised()) co_return r->exitErr();
    if (std::chrono::steady_clock::now() >= deadline) co_return timedOut();
    // Only waits race the timer; lines are taken above, so none is lost to a lost race.
    co_await (r->lines.waitReadable() || timer.async_wait(kTupleAwaitable) || r->done.wait());
  }
}

asio::awaitable<Error> EngineRuntime::settle(std::shared_ptr<RunningEngine> r,
                                             const std::string& remote, std::string_view text) {
  auto timedOut = [&] {
    return Error::make(
        fmt::format("timed out waiting for readyok engine={} remote={}", spec->name, remote));
  };
  // The engine takes a short text whole or not at all; a pipe that stays full for the whole
  // wait means the engine has stopped reading, which counts as no answer.
  // Each co_await stands in a statement of its own: g++ 12 frees the result of a co_await
  // inside a conditional expression before it is copied out.
  Error werr;
  if (text.size() <= PIPE_BUF) {
    werr = co_await r->input.writeSmall(text, cfg.readyWait);
  } else {
    werr = co_await r->input.writeWithin(text, cfg.readyWait);
  }
  if (werr.is(errTimeout())) co_return timedOut();
  // A pipe whose reader has gone belongs to an engine that has died, although its exit may
  // not have been collected yet: its exit tells why, once it comes.
  if (werr) {
    co_await awaitExitGrace(*r, cfg.readyWait);
    co_return r->done.raised() && r->exitErr() ? r->exitErr() : werr;
  }
  r->inFlight.noteSent("isready");
  Error err = co_await takeOutputUntil(
      r, cfg.readyWait,
      [&](const std::string& line) {
        r->inFlight.noteTaken(line);
        return r->inFlight.ready();
      },
      timedOut);
  if (err) co_return err;
  const bool answered = co_await takeOwedAnswer(r);
  r->inFlight.handedOver(!answered);
  co_return Error{};
}

asio::awaitable<bool> EngineRuntime::takeOwedAnswer(std::shared_ptr<RunningEngine> r) {
  // What is queued behind the readyok is taken first: it may hold the answer.
  if (drainLines(*r) || !r->inFlight.owesAnswer()) co_return true;
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + cfg.readyWait;
  auto quietUntil = Clock::now() + cfg.answerWait;
  asio::steady_timer timer(ex_);
  for (;;) {
    while (auto line = r->lines.tryPop()) {
      if (r->inFlight.noteTaken(*line) == InFlight::Taken::kAnswer) {
        // What came with it (the blank line after a perft total) belongs to nobody either.
        drainLines(*r);
        co_return true;
      }
      // An engine that is still printing (a perft count, which "stop" does not cut short)
      // is still busy with the search.
      quietUntil = Clock::now() + cfg.answerWait;
    }
    const auto until = std::min(quietUntil, limit);
    if (r->lines.finished() || r->done.raised() || Clock::now() >= until) co_return false;
    timer.expires_at(until);
    co_await (r->lines.waitReadable() || timer.async_wait(kTupleAwaitable) || r->done.wait());
  }
}

asio::awaitable<Error> EngineRuntime::resetToReady(std::shared_ptr<RunningEngine> r,
                                                   std::string remote, std::string_view before) {
  if (testFault_) testFault_("handshake");
  if (r->done.raised()) co_return r->exitErr();
  drainLines(*r);
  // A client line cut short would swallow what comes next, so the handshake then starts on a
  // line of its own.
  std::string text = r->input.atLineStart() ? std::string() : std::string("\n");
  text.append(before).append("stop\nisready\n");
  co_return co_await settle(r, remote, text);
}

asio::awaitable<Error> EngineRuntime::learnOptions(std::shared_ptr<RunningEngine> r,
                                                   std::string remote) {
  if (r->done.raised()) co_return r->exitErr();
  auto timedOut = [&] {
    return Error::make(
        fmt::format("timed out waiting for uciok engine={} remote={}", spec->name, remote));
  };
  Error werr = co_await r->input.writeSmall("uci\n", cfg.readyWait);
  if (werr) co_return werr.is(errTimeout()) ? timedOut() : werr;
  Error err = co_await takeOutputUntil(
      r, cfg.readyWait,
      [&](const std::string& line) {
        r->inFlight.noteTaken(line);
        return r->options.learnFrom(line);
      },
      timedOut);
  // Nothing the engine printed with its list is anybody's.
  if (!err) drainLines(*r);
  co_return err;
}

asio::awaitable<Error> EngineRuntime::resetAfterSession(std::shared_ptr<RunningEngine> r,
                                                        std::string remote) {
  if (!cfg.resetOptions) co_return co_await resetToReady(r, remote);
  if (r->done.raised()) co_return r->exitErr();
  // An engine takes options only while it is not searching (one that changes its threads
  // waits for the search to end, and would never read the stop behind the setoption): a
  // search the client left running is stopped and answered first.
  drainLines(*r);
  if (r->inFlight.searching()) {
    if (Error err = co_await resetToReady(r, remote)) co_return err;
  }
  std::string before;
  std::vector<std::string> names;
  for (const UciOption* opt : r->options.takeChanged()) {
    before += resetLine(*opt);
    names.push_back(opt->name);
  }
  before += "ucinewgame\n";
  if (!names.empty()) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    logf("engine options reset engine={} remote={} options=[{}]", spec->name, remote, list);
  }
  co_return co_await resetToReady(r, remote, before);
}

asio::awaitable<Error> EngineRuntime::stopProcess(std::string reason, EngineExit why) {
  auto r = current();
  if (!r) co_return Error{};
  logf("stopping engine process engine={} reason={}", spec->name, reason);
  if (r->done.raised()) co_return r->exitErr();
  r->stoppedAs = why;
  // One attempt: an engine whose input pipe is full is not reading it, and will be killed
  // after the shutdown wait whether or not the quit line got in.
  Error werr = r->input.tryWriteSmall("quit\n");
  if (werr && !werr.is(errClosedFile())) {
    logf("engine quit write failed engine={} err={}", spec->name, werr);
  }
  Error exitError = co_await waitForProcessExit(r, cfg.shutdownWait, spec->name);
  co_return exitError;
}

asio::awaitable<Error> waitForProcessExit(std::shared_ptr<RunningEngine> r, Duration timeout,
                                          std::string engineName) {
  if (!r->done.raised()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::max(timeout, Duration::zero()));
    auto got = co_await (r->done.wait() || timer.async_wait(kTupleAwaitable));
    if (got.index() == 1 && !r->done.raised()) {
      logf("engine shutdown timeout engine={} timeout={}, killing pid={}", engineName,
           formatDuration(timeout), r->cmd.pid);
      if (Error kerr = killProcess(r->exitWatch.native_handle())) {
        logf("failed to kill engine={} err={}", engineName, kerr);
      }
      co_await r->done.wait();
    }
  }
  co_return r->exitErr();
}

asio::awaitable<void> EngineRuntime::preload(AsyncMutex::Ticket ticket) {
  if (!ticket.granted()) co_await ticket.wait();
  // A session that came first has started the engine already: it is as warm as it gets.
  if (current()) co_return;
  lastPreloadNS_ = nowNS();
  const auto began = std::chrono::steady_clock::now();
  const std::string remote = "preload";
  Error err;
  std::shared_ptr<RunningEngine> r;
  auto args = co_await resolveEngineArgs(*spec, cfg);
  if (!args.ok()) {
    err = args.err;
  } else if (auto started = ensureRunning(args.value, remote); !started.ok()) {
    err = started.err;
  } else {
    r = started.value;
    err = co_await resetToReady(r, remote);
    if (!err && cfg.resetOptions && !r->options.learned()) err = co_await learnOptions(r, remote);
    // lc0 loads its network at the first new game, and answers isready once it has.
    if (!err) err = co_await settle(r, remote, "ucinewgame\nisready\n");
  }
  if (err) {
    logf("engine preload failed engine={} err={}", spec->name, err);
    if (r) co_await stopProcess("failed preload");
    co_return;
  }
  logf("engine preloaded engine={} pid={} in={}", spec->name, r->cmd.pid,
       formatDuration(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() -
                                                           began)));
}

asio::awaitable<void> EngineRuntime::preloadAgain() {
  // At most one preload per interval: an engine that crashes at once would otherwise be
  // started over and over.
  Duration since(nowNS() - lastPreloadNS_);
  if (lastPreloadNS_ != 0 && since < cfg.preloadInterval) {
    asio::steady_timer pause(ex_);
    pause.expires_after(cfg.preloadInterval - since);
    auto [ec] = co_await pause.async_wait(kTupleAwaitable);
    if (ec) {
      preloadPending_ = false;
      co_return;
    }
  }
  preloadPending_ = false;
  co_await preload(AsyncMutex::Ticket(sessionMu));
}

Duration idleCheckInterval(Duration timeout) {
  using std::chrono::seconds;
  if (timeout <= Duration::zero()) return seconds(5);
  Duration period = timeout / 4;
  if (period < seconds(1)) period = seconds(1);
  if (period > seconds(5)) period = seconds(5);
  return period;
}

asio::awaitable<void> EngineRuntime::monitorIdle() {
  const Duration wait = cfg.engineIdleWait;
  const Duration period = idleCheckInterval(wait);
  asio::steady_timer ticker(ex_);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(kTupleAwaitable);
    if (ec) co_return;  // cancelled: the io_context is going away
    // Ticks that fell due during a long stop are not made up.
    auto now = std::chrono::steady_clock::now();
    next += period;
    while (next <= now) next += period;

    if (wait <= Duration::zero() || active) continue;
    std::int64_t last = lastInputNS;
    if (last == 0 || Duration(nowNS() - last) < wait) continue;

    co_await sessionMu.lock();
    if (!active) {
      last = lastInputNS;
      Duration idle(nowNS() - last);
      if (last != 0 && idle >= wait) {
        Error err = co_await stopProcess(
            fmt::format("engine idle timeout after {}", formatDuration(roundToSecond(idle))),
            EngineExit::kIdle);
        if (err) logf("engine idle shutdown failed engine={} err={}", spec->name, err);
      }
    }
    sessionMu.unlock();
  }
}

}  // namespace corvane
