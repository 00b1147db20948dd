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
#include "engine/books.h"
#include "engine/line_queue.h"
#include "engine/option_policy.h"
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
  // What the engine still owes (books.h). Written by the client pump (what it sent), the
  // hand-over (what the bridge sent) and the stdout reader (what came out), nobody else.
  EngineBooks books;
  // Notified by the stdout reader when it takes the bridge's readyok out of the stream, and
  // when the stream ends.
  Notifier answered;
  // The lines queued before the last bridge readyok: the client winding down is owed the
  // queue up to here. Written by the stdout reader.
  std::uint64_t readyMark = 0;
  // Sessions relaying this process's output. A process that has exited and has none left
  // will have its output taken by nobody: `abandoned` then lets its reader go.
  int relaying = 0;
  Event abandoned;
  // Set by the waiter when a process that has exited keeps its output open (a child of its
  // own holds the pipe) and prints nothing more: the reader's stream then ends there.
  bool outputCut = false;
  asio::posix::stream_descriptor* stdoutPipe = nullptr;  // while the reader runs
  // The options the process listed (learned only with option reset on) and those the
  // clients set since the last reset.
  EngineOptions options;
  // The policy the session holding this process works under: the runtime's at the last
  // handshake. Never null. Read by both pumps.
  std::shared_ptr<const OptionPolicy> policy = builtInPolicy();
  // The policy whose presets the process was given; null until the first were sent.
  std::shared_ptr<const OptionPolicy> presetsOf;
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

  // The ready handshake: askReady, then awaitReady discarding every line. Returns at once
  // with the exit error when the process has exited. Once it succeeds the engine owes
  // nothing: the next line it prints belongs to whoever writes to it next.
  // Called under sessionMu, while no engine-to-client pump of `run` runs.
  asio::awaitable<Error> resetToReady(std::shared_ptr<RunningEngine> run, std::string remote,
                                      std::string_view before = {});

  // The first half of a hand-over: drains nothing, writes `before` (whole lines) and the
  // books' hand-over text ("stop\nisready\n", or with "ucinewgame" before the isready
  // while a search may still be open), after a line feed when the last client line was cut
  // short. The number of the isready, for awaitReady; the exit error (or "engine exited",
  // after a clean exit) when the process has exited, the write error (a timeout as "timed out
  // waiting for readyok") when it fails.
  // Called only once the client pump has ended.
  asio::awaitable<Result<std::uint64_t>> askReady(std::shared_ptr<RunningEngine> run,
                                                  const std::string& remote,
                                                  std::string_view before = {});
  // The second half: waits until the stdout reader has read the readyok numbered `asked`.
  // With `discard` it takes and drops the queued lines meanwhile and after; without, someone
  // else (the output pump of a client winding down) takes them, and the wait takes nothing.
  // The ready wait is the engine's time to answer: it runs only while the reader can queue
  // what the engine prints, so a consumer that holds the stream up never makes the engine
  // look stuck, and it starts over at every answer the engine gives meanwhile. Fails with "timed out waiting for readyok", with the exit error when the
  // output ends with the exit, or "engine output ended" when it ends while the process runs.
  asio::awaitable<Error> awaitReady(std::shared_ptr<RunningEngine> run, std::uint64_t asked,
                                    std::string remote, bool discard);

  // Writes client bytes to the engine's input, waiting for room in the pipe; ends with
  // errTimeout (wrapped) when the pipe stays full for cfg.readyWait while the engine could
  // write its output (a full output queue stops the engine reading, through no fault of its
  // own, and does not count).
  asio::awaitable<Error> writeInput(RunningEngine& run, std::string_view data);

  // The handshake after a session. With option reset on, it first puts back the default of
  // every option the client set (stopping a search the client left running first), then
  // starts a new game, logging "engine options reset ..." when an option was put back.
  asio::awaitable<Error> resetAfterSession(std::shared_ptr<RunningEngine> run,
                                           std::string remote);

  // Sends "uci" to a ready process and learns the options it lists, up to its "uciok",
  // within cfg.readyWait. None of its answer reaches anyone. Then logs the names of the
  // policy that the engine does not list, and gives it the policy's presets (a handshake).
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

  // Discards the queued lines without waiting.
  static void drainLines(RunningEngine& run);

  std::shared_ptr<RunningEngine> current();

  // Whether a new process must list its options to the bridge (learnOptions) before its
  // first session: to put them back (-reset-options) or to apply an options file.
  bool wantsOptionList() const { return cfg.resetOptions || !cfg.engineOptionsFile.empty(); }

  const EngineSpec* spec;
  Config cfg;
  AsyncMutex sessionMu;
  std::shared_ptr<RunningEngine> run;  // the slot
  bool active = false;                 // a session holds the engine
  std::int64_t lastInputNS = 0;        // nowNS() of the last input; 0 means never
  EngineMetrics metrics;               // this engine's counters, bumped by it and its sessions
  // What clients may do with the engine's options: the built-in locks, or the engine
  // options file's rules for this engine. Replaced at a reload; a process takes it up at its
  // next handshake (RunningEngine::policy).
  std::shared_ptr<const OptionPolicy> policy = builtInPolicy();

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
  // After the exit: ends the output stream of a process whose pipe a child of its own keeps
  // open, once nothing more has come for kExitGrace.
  asio::awaitable<void> endOutputAfterExit(std::shared_ptr<RunningEngine> r);
  Error readyTimedOut(const std::string& remote) const;
  // The handshake itself: drains, writes `before` and the hand-over, waits for its readyok.
  asio::awaitable<Error> handOver(std::shared_ptr<RunningEngine> r, const std::string& remote,
                                  std::string_view before);
  // The setoption lines that bring the process to the runtime's policy: its presets, and the
  // engine's default for a preset the policy dropped; empty when it has them already, or
  // when its options are yet to be learned. Takes the policy up into `r`.
  std::string presetsDue(RunningEngine& r);
  // Logs, once per policy, each name the policy gives that the engine does not list.
  void noteUnlisted(const RunningEngine& r);
  std::shared_ptr<const OptionPolicy> unlistedCheckedFor_;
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
