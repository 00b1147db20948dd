// Child processes as the daemon starts them: posix_spawn with three fresh pipes on the
// child's descriptors 0-2 and nothing else, every signal at its default and an empty signal
// mask, the daemon's environment (less the variables the caller withholds), working
// directory and process group. The daemon's ends of
// the pipes and the pidfd are close-on-exec and blocking; whoever wraps them in Asio
// descriptors makes them non-blocking. Everything here is plain system calls, safe from any
// thread; nothing here waits except reapProcess's non-blocking waitid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/unique_fd.h"

namespace corvane {

// A started child. `pid` stays valid (the child stays a zombie) until reapProcess collects
// it; `pidfd` becomes readable when the child exits. The pipe ends are the daemon's: the
// write end of the child's standard input and the read ends of its output and error.
struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdinW;
  UniqueFd stdoutR;
  UniqueFd stderrR;
};

// Starts `path` with `args`. A path without '/' is searched for in the directories of PATH
// (an empty entry is the working directory; the first regular file with an execute bit that
// the daemon may execute wins); a path with '/' is used as it is, relative to the working
// directory. argv[0] is `path` exactly as given, followed by `args`.
// Errors: `exec: "NAME": executable file not found in $PATH` for a name not found,
// "fork/exec PATH: REASON" when the start itself fails (no such file or directory,
// permission denied, exec format error, ...), "stdin pipe failed: pipe2: REASON" (likewise
// stdout and stderr) when a pipe cannot be made, "pidfd_open: REASON" when the started child
// cannot be watched (it is then killed and collected). No descriptor and no child is left
// behind on any error.
// The variables named in `withheld` are left out of the child's environment, for secrets the
// daemon has read at start-up (the session token); the daemon's own environment stays as it
// is, since changing it while other threads may read it is not safe.
Result<SpawnedProcess> spawnProcess(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& withheld = {});

// Kills a started child that will not be used and collects its exit, for a start that cannot
// be completed; its descriptors close with `p`. The child never saw its pipes used.
void discardProcess(SpawnedProcess& p);

// Collects the exit of the child watched by `pidfd` without waiting (waitid on the pidfd with
// WNOHANG) and returns its raw wait status, or nothing while the child runs: a readable pidfd
// is taken as a hint, never as proof. A failed wait gives an error ("wait: no child
// processes" once the exit has been collected).
Result<std::optional<int>> reapProcess(int pidfd);

// The exit error of a raw wait status: empty for exit status 0, otherwise "exit status N",
// "signal: DESCRIPTION" (killed, terminated, segmentation fault, aborted, ...), with
// " (core dumped)" appended when the status says a core was written.
Error exitErrorFromStatus(int waitStatus);

// The conventional lower-case description of a signal number ("killed", "hangup"), or
// "signal N" for a number without one.
std::string signalDescription(int sig);

// Sends SIGKILL to the child watched by `pidfd` itself (not to its process group). Signalling
// through the pidfd can never hit another process that got the same pid after the child was
// collected: that gives "no such process".
Error killProcess(int pidfd);

}  // namespace corvane
