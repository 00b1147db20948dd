// EngineRuntime: one per engine table entry for the whole run. It owns the slot for the
// engine's live process (a RunningEngine), starts it on demand, brings it back to a ready
// state with "stop\nisready\n" / "readyok", stops it with "quit\n" (killing it after the
// shutdown wait), and runs the engine idle monitor. Everything here runs on the io thread,
// which owns every field: nothing here takes a lock, and the entry points check the thread in
// debug builds.
//
// Ownership: a RunningEngine is shared by the slot, its three tasks (standard-output
// reader, standard-error reader, waiter) and every caller that obtained it; it lives until
// the last holder lets go. The readers own and close their pipes; the waiter closes only
// the engine's stdin after collecting the exit, so a reader always gets the engine's last
// lines up to the end of input.
//
// `sessionMu` (async, first come first served) serialises sessions and the idle stop and is
// held across a whole session.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "engine/in_flight.h"
#include "engine/line_queue.h"
#include "engine/uci_options.h"
#include "io/async.h"
#include "process/pipe_writer.h"
#include "process/process.h"
#include "state/metrics.h"

namespace corvane {

inline constexpr std::size_t kEngineQueueLines = 1024;
inline constexpr std::size_t kEngineLineInitial = 64 * 1024;
inline constexpr std::size_t kEngineLineLimit = 1024 * 1024;
// How long the handshake waits for the exit of an engine whose output has ended.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

struct EngineCommand {
  std::string path;               // the executable as configured
  std::vector<std::string> args;  // the argument list (no program name)
  pid_t pid = -1;
};

struct RunningEngine {
  RunningEngine(const asio::any_io_executor& ex, EngineCommand command);
  // Takes over the process's stdin pipe and pidfd. Each descriptor leaves its UniqueFd only
  // once it is registered, so whatever fails, every descriptor has exactly one owner.
  Error adopt(UniqueFd& stdinFd, UniqueFd& pidfd);

  EngineCommand cmd;
  PipeWriter input;  // the engine's standard input
  LineQueue lines;
  Event done;  // raised once by the waiter, after err is recorded
  // The process's pidfd, open as long as this record lives: the waiter waits on it, the kill
  // signals through it, so neither can reach a process that reused the pid.
  asio::posix::stream_descriptor exitWatch;
  // The searches and readiness checks the engine has not answered yet (in-flight.h).
  InFlight inFlight;
  // The options the process listed (learned only with option reset on) and those the
  // clients set since the last reset.
  EngineOptions options;
  // Set by stopProcess: the exit that follows is counted as the bridge's stop.
  std::optional<EngineExit> stoppedAs;

  // The exit error, recorded by the waiter before it raises `done`.
  void setExitErr(Error e) { err = std::move(e); }
  const Error& exitErr() const { return err; }

 private:
  Error err;
};

struct EngineRuntime {
  EngineRuntime(const asio::any_io_executor& ex, const EngineSpec* spec, Config cfg);
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  // The process in the slot, or a newly started one (logged as "engine started ...").
  // Called under sessionMu. A start error leaves the slot empty; the next call tries again.
  Result<std::shared_ptr<RunningEngine>> ensureRunning(const std::vector<std::string>& args,
                                                      const std::string& remote);

  // The ready handshake. Returns at once with the exit error when the process has exited;
  // otherwise drains queued lines, writes `before` (whole lines) and "stop\nisready\n" (after
  // a line feed when the last client line was cut short) and waits up to cfg.readyWait for
  // the "readyok", then briefly for the "bestmove" of a search that may still print one
  // (settle). Fails when no readyok comes in time, when the process exits with an error, or
  // when its output has ended while it keeps running ("engine output ended").
  // Called under sessionMu, while no engine-to-client pump of `run` runs; every line taken
  // here is discarded.
  asio::awaitable<Error> resetToReady(std::shared_ptr<RunningEngine> run, std::string remote,
                                      std::string_view before = {});

  // The handshake after a session. With option reset on, it first puts back the default of
  // every option the client set (stopping a search the client left running first), then
  // starts a new game, logging "engine options reset ..." when an option was put back.
  asio::awaitable<Error> resetAfterSession(std::shared_ptr<RunningEngine> run,
                                           std::string remote);

  // Sends "uci" to a ready process and learns the options it lists, up to its "uciok",
  // within cfg.readyWait. None of its answer reaches anyone.
  asio::awaitable<Error> learnOptions(std::shared_ptr<RunningEngine> run, std::string remote);

  // Starts the engine as a session would, makes it ready and has it start a new game, so
  // that the next client finds it warm ("engine preloaded ..." or "engine preload failed
  // ..."). Holds sessionMu meanwhile, from `ticket` on: a ticket taken before the io thread
  // runs holds the engine ahead of any client. Does nothing when a process is already in
  // the slot.
  asio::awaitable<void> preload(AsyncMutex::Ticket ticket);

  // Stops the process in the slot: "quit\n", then SIGKILL after cfg.shutdownWait. Returns at
  // once when the slot is empty; otherwise returns after the process has exited, with its
  // exit error, counted in the metrics as `why`. Called under sessionMu.
  asio::awaitable<Error> stopProcess(std::string reason, EngineExit why = EngineExit::kStopped);

  // The engine idle monitor; runs for the rest of the io_context's life.
  asio::awaitable<void> monitorIdle();

  // Discards queued lines without waiting, still counting the answers among them; true when
  // one of them ended a search.
  static bool drainLines(RunningEngine& run);

  std::shared_ptr<RunningEngine> current();

  const EngineSpec* spec;
  Config cfg;
  AsyncMutex sessionMu;
  std::shared_ptr<RunningEngine> run;  // the slot
  bool active = false;                 // a session holds the engine
  std::int64_t lastInputNS = 0;        // nowNS() of the last input; 0 means never
  EngineMetrics metrics;               // this engine's counters, bumped by it and its sessions

 private:
  // Tests reach in here (tests/testing/seam.h); the daemon never does.
  friend struct TestSeam;
  // Empty in the daemon. A test sets it to inject a fault by throwing: it is called with
  // "start" before a new process is taken into its record and with "handshake" at each ready
  // handshake.
  std::function<void(std::string_view)> testFault_;

  // Each reader owns its pipe: it closes it once, at the end of its output.
  asio::awaitable<void> readStdout(std::shared_ptr<RunningEngine> r, UniqueFd fd);
  asio::awaitable<void> readStderr(std::shared_ptr<RunningEngine> r, UniqueFd fd);
  asio::awaitable<void> waitExit(std::shared_ptr<RunningEngine> r);
  asio::awaitable<Error> exitAfterOutputEnded(std::shared_ptr<RunningEngine> r);
  // Takes the process's output until `enough` holds for a line, the process exits, its
  // output ends, or `wait` passes (the error of `timedOut`).
  asio::awaitable<Error> takeOutputUntil(std::shared_ptr<RunningEngine> r, Duration wait,
                                         const std::function<bool(const std::string&)>& enough,
                                         const std::function<Error()>& timedOut);
  // Writes `text`, which ends with "isready", waits for the readyok of that "isready" (the
  // engine's answers come in order, so every earlier "isready" has been answered then), then
  // takes the answer of the last search if it may still come (takeOwedAnswer), and hands the
  // engine over: whatever it still owes belongs to nobody.
  asio::awaitable<Error> settle(std::shared_ptr<RunningEngine> r, const std::string& remote,
                                std::string_view text);
  // After a readyok: takes lines until the answer of the last search (a "bestmove", a perft
  // total or an error), for as long as the engine keeps printing and cfg.answerWait after its
  // last line, within cfg.readyWait. An answer that does not come is no error: lc0 ends a
  // search without one when the next command arrives during it. True when nothing was owed
  // or the answer came; false when the wait ended without it.
  asio::awaitable<bool> takeOwedAnswer(std::shared_ptr<RunningEngine> r);
  // The preload after a crash, once the preload interval since the last one has passed.
  asio::awaitable<void> preloadAgain();

  bool preloadPending_ = false;
  std::int64_t lastPreloadNS_ = 0;

  asio::any_io_executor ex_;
};

// Waits for the exit of `run` up to `timeout`, then kills it and waits without limit.
asio::awaitable<Error> waitForProcessExit(std::shared_ptr<RunningEngine> run, Duration timeout,
                                          std::string engineName);

// The idle monitor's tick period for an engine idle wait.
Duration idleCheckInterval(Duration timeout);

}  // namespace corvane
