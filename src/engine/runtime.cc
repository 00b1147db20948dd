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
    : cmd(std::move(command)),
      input(ex),
      lines(ex, kEngineQueueLines),
      done(ex),
      exitWatch(ex),
      answered(ex),
      abandoned(ex) {}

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
  r->policy = policy;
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
  r->stdoutPipe = &pipe;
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
      std::string_view text = engineLineText(got.line);
      // The books see every line as the engine printed it, whoever takes it later: what the
      // engine owes is judged here, not where it is delivered.
      if (r->books.read(text) == EngineBooks::Read::kBridgeReadyok) {
        r->readyMark = r->lines.pushed();
        r->answered.notify();
        r->lines.wake();
      } else {
        queued = true;
        std::string line = r->lines.spareLine();
        line.reserve(text.size() + 1);
        line.append(text).push_back('\n');
        if (!r->lines.tryPush(line)) {
          // Room comes from whoever relays the output, also after the exit (the engine's last
          // lines first); once nobody will, the line has nowhere to go.
          bool pushed = co_await r->lines.push(std::move(line), r->abandoned);
          if (!pushed) break;
        }
      }
    }
    if (got.err) {
      if (!got.err.is(errEOF()) && !r->outputCut) {
        logf("stdout scan error engine={} err={}", spec->name, got.err);
        r->lines.close();
        r->answered.notify();
        // Nobody reads the engine's output any more, but closing the pipe now would kill it
        // with SIGPIPE: it keeps running (and blocks on its full pipe) until it exits or is
        // stopped, and the pipe is closed with it.
        r->stdoutPipe = nullptr;
        co_await r->done.wait();
      }
      break;
    }
  }
  r->stdoutPipe = nullptr;
  r->lines.close();
  r->answered.notify();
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
  if (r->relaying == 0) r->abandoned.raise();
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
  co_await endOutputAfterExit(r);
}

asio::awaitable<void> EngineRuntime::endOutputAfterExit(std::shared_ptr<RunningEngine> r) {
  // Whatever the engine printed before its exit is still read: the stream ends at its end of
  // input, which comes at once unless another process holds the pipe. Then it ends once
  // nothing more comes for a moment, while the reader is waiting for the pipe, not for room.
  // The record (and its pidfd) is let go of as soon as the stream has ended.
  asio::steady_timer tick(ex_);
  std::uint64_t seen = r->lines.pushed();
  auto quietUntil = std::chrono::steady_clock::now() + kExitGrace;
  for (;;) {
    const unsigned long long gen = r->answered.generation();
    if (r->lines.closed()) co_return;
    if (std::chrono::steady_clock::now() >= quietUntil) {
      const std::uint64_t now = r->lines.pushed();
      if (now == seen && !r->lines.stalling()) break;
      seen = now;
      quietUntil = std::chrono::steady_clock::now() + kExitGrace;
    }
    tick.expires_at(quietUntil);
    auto got = co_await (r->answered.waitAfter(gen) || tick.async_wait(kTupleAwaitable));
    if (got.index() == 1 && std::get<0>(std::get<1>(got))) co_return;  // the context is going
  }
  if (r->stdoutPipe) {
    r->outputCut = true;
    std::error_code ignored;
    r->stdoutPipe->cancel(ignored);
  }
}

void EngineRuntime::drainLines(RunningEngine& r) {
  while (r.lines.tryPop()) {
  }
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

Error EngineRuntime::readyTimedOut(const std::string& remote) const {
  return Error::make(
      fmt::format("timed out waiting for readyok engine={} remote={}", spec->name, remote));
}

asio::awaitable<Error> EngineRuntime::writeInput(RunningEngine& r, std::string_view data) {
  // Each attempt gives up after the ready wait with the pipe full; an attempt during which
  // the output queue held the reader up proves nothing against the engine, so the rest is
  // written again. Only the engine's own silence ends the write.
  for (;;) {
    const auto stalledBefore = r.lines.stalledFor();
    const std::uint64_t before = r.input.written();
    Error err = co_await r.input.writeWithin(data, cfg.readyWait);
    if (!err.is(errTimeout())) co_return err;
    if (!r.lines.stalling() && r.lines.stalledFor() == stalledBefore) co_return err;
    data.remove_prefix(static_cast<std::size_t>(r.input.written() - before));
  }
}

asio::awaitable<Result<std::uint64_t>> EngineRuntime::askReady(std::shared_ptr<RunningEngine> r,
                                                              const std::string& remote,
                                                              std::string_view before) {
  // An engine that has exited is owed no hand-over; a clean exit still counts as an end here.
  if (r->done.raised()) co_return r->exitErr() ? r->exitErr() : Error::make("engine exited");
  // A client line cut short would swallow what comes next, so the hand-over then starts on
  // a line of its own.
  std::string text = r->input.atLineStart() ? std::string() : std::string("\n");
  const bool barrier = r->books.owes();
  text.append(before).append(r->books.handOverText());
  // The engine takes the text whole or not at all while it is short; a pipe that stays full
  // for the whole wait means the engine has stopped reading, which counts as no answer.
  // Each co_await stands in a statement of its own: g++ 12 frees the result of a co_await
  // inside a conditional expression before it is copied out.
  Error werr = co_await writeInput(*r, text);
  if (werr.is(errTimeout())) co_return readyTimedOut(remote);
  // A pipe whose reader has gone belongs to an engine that has died, although its exit may
  // not have been collected yet: its exit tells why, once it comes.
  if (werr) {
    co_await awaitExitGrace(*r, cfg.readyWait);
    if (r->done.raised() && r->exitErr()) co_return r->exitErr();
    co_return werr;
  }
  co_return r->books.handOverSent(barrier);
}

asio::awaitable<Error> EngineRuntime::awaitReady(std::shared_ptr<RunningEngine> r,
                                                 std::uint64_t asked, std::string remote,
                                                 bool discard) {
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  auto stalledBefore = r->lines.stalledFor();
  std::uint64_t answers = r->books.answers();
  asio::steady_timer timer(ex_);
  for (;;) {
    // Taken before anything is looked at: a readyok read from here on wakes the wait.
    const unsigned long long seen = r->answered.generation();
    if (discard) drainLines(*r);
    if (r->books.bridgeAnswered() >= asked) co_return Error{};
    // An engine still answering what the client sent before (a stopped search's late
    // bestmove, behind which the next command waits) is working, not stuck: each answer
    // gives it the ready wait again.
    if (r->books.answers() != answers) {
      answers = r->books.answers();
      began = Clock::now();
      stalledBefore = r->lines.stalledFor();
    }
    if (r->lines.closed()) {
      Error ended = co_await exitAfterOutputEnded(r);
      co_return ended;
    }
    // The engine's time to answer: what the consumer held the reader up for is not its own.
    const auto held = r->lines.stalledFor() - stalledBefore;
    const auto deadline = began + cfg.readyWait + held;
    if (Clock::now() >= deadline && !r->lines.stalling()) co_return readyTimedOut(remote);
    timer.expires_at(r->lines.stalling() ? Clock::now() + cfg.readyWait : deadline);
    // Only waits race the timer; lines are taken above, so none is lost to a lost race.
    if (discard) {
      co_await (r->answered.waitAfter(seen) || r->lines.waitReadable() ||
                timer.async_wait(kTupleAwaitable));
    } else {
      co_await (r->answered.waitAfter(seen) || timer.async_wait(kTupleAwaitable));
    }
  }
}

asio::awaitable<Error> EngineRuntime::handOver(std::shared_ptr<RunningEngine> r,
                                               const std::string& remote,
                                               std::string_view before) {
  drainLines(*r);
  Result<std::uint64_t> asked = co_await askReady(r, remote, before);
  // An engine that exited meanwhile answers with its exit, which is no error after a clean one.
  if (!asked.ok()) co_return r->done.raised() ? r->exitErr() : asked.err;
  Error err = co_await awaitReady(r, asked.value, remote, true);
  co_return err;
}

std::string EngineRuntime::presetsDue(RunningEngine& r) {
  r.policy = policy;
  if (r.presetsOf == policy) return {};
  if (!r.options.learned()) {
    // Without the list the names cannot be spelt as the engine spells them; learnOptions
    // brings the presets once it has the list.
    if (wantsOptionList()) return {};
    r.presetsOf = policy;
    return {};
  }
  noteUnlisted(r);
  std::string text;
  if (r.presetsOf) {
    for (const OptionRules::Preset& old : r.presetsOf->rules().set) {
      if (policy->rules().preset(old.key)) continue;
      if (const UciOption* opt = r.options.find(old.key); opt && opt->type != "button") {
        text += resetLine(*opt);
      }
    }
  }
  text += policy->presetText(r.options);
  r.presetsOf = policy;
  return text;
}

void EngineRuntime::noteUnlisted(const RunningEngine& r) {
  if (unlistedCheckedFor_ == policy || !r.options.learned()) return;
  unlistedCheckedFor_ = policy;
  for (const std::string& name : policy->rules().names()) {
    if (!r.options.find(optionKey(name))) {
      logf("engine options file names an option the engine does not list engine={} option={}",
           spec->name, quote(name));
    }
  }
}

asio::awaitable<Error> EngineRuntime::resetToReady(std::shared_ptr<RunningEngine> r,
                                                   std::string remote, std::string_view before) {
  if (testFault_) testFault_("handshake");
  if (r->done.raised()) co_return r->exitErr();
  const std::string presets = presetsDue(*r);
  // An engine takes options only while it is not searching: a search still open is settled
  // by a plain hand-over first.
  if (!presets.empty() && r->books.owes()) {
    if (Error err = co_await handOver(r, remote, {})) co_return err;
  }
  Error err = co_await handOver(r, remote, presets + std::string(before));
  co_return err;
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
      [&](const std::string& line) { return r->options.learnFrom(line); },
      timedOut);
  if (err) co_return err;
  // Nothing the engine printed with its list is anybody's.
  drainLines(*r);
  // The presets go in before any client line, and their handshake proves them read; the
  // process was just made ready, so it owes nothing.
  const std::string presets = presetsDue(*r);
  if (presets.empty()) co_return Error{};
  Error set = co_await handOver(r, remote, presets);
  co_return set;
}

asio::awaitable<Error> EngineRuntime::resetAfterSession(std::shared_ptr<RunningEngine> r,
                                                        std::string remote) {
  if (!cfg.resetOptions) co_return co_await resetToReady(r, remote);
  if (r->done.raised()) co_return r->exitErr();
  // An engine takes options only while it is not searching (one that changes its threads
  // waits for the search to end, and would never read the stop behind the setoption): a
  // search the client left running is stopped and answered first.
  drainLines(*r);
  if (r->books.owes()) {
    if (Error err = co_await resetToReady(r, remote)) co_return err;
  }
  std::string before;
  std::vector<std::string> names;
  // What a client changed goes back to the operator's preset, or else the engine's default.
  for (const UciOption* opt : r->options.takeChanged()) {
    const OptionRules::Preset* preset = policy->rules().preset(optionKey(opt->name));
    before += preset ? resetLine(*opt, preset->value) : resetLine(*opt);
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
    if (!err && wantsOptionList() && !r->options.learned()) err = co_await learnOptions(r, remote);
    // lc0 loads its network at the first new game, and answers isready once it has.
    if (!err) err = co_await resetToReady(r, remote, "ucinewgame\n");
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
