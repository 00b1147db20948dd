// The relay between a GUI's standard streams and a bridge's engine port, and the scan of a
// management port. Two blocking loops on two threads over one Channel (tls.h: the socket,
// or TLS on it): the standard input thread sends every byte it reads to the bridge at once
// (a line never waits for the next) and, at the end of the input, shuts down the sending
// side; the main thread writes every byte that arrives from the bridge straight to the
// standard output and ends the process when the bridge closes. Nothing is buffered beyond one read, except the bridge's first bytes while they may
// still spell the bridge's refusal of the token, "unauthorized\n", which must never reach a
// GUI as engine output.
//
// Failures speak to the GUI: one "info string corvane-connect: <what happened>" line on the
// standard output (GUIs show those) and the same line on the standard error, then exit
// status 1.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/corvane-connect/platform.h"
#include "cmd/corvane-connect/settings.h"

namespace corvane::connect {

// A connection to `target`, the name resolved and one address after another tried, all within
// `limit`. The error says what failed, worded for the user.
Result<Socket> connectTo(const HostPort& target, Duration limit);

// Watches the first bytes from the bridge. A bridge that refuses the token (or wanted one
// and got none) answers "unauthorized\n" and closes; any engine's first output differs from
// that in its first bytes ("id name", "uciok", "readyok"), so those pass on at once.
class RefusalWatch {
 public:
  // Whether the bytes so far are engine output, so that the rest can go through unwatched.
  bool passed() const { return state_ == State::kPassed; }
  // Whether the bridge refused: it sent "unauthorized\n".
  bool refused() const { return state_ == State::kRefused; }
  // Whether bytes arrived that began the refusal and the connection then ended.
  bool refusalBegun() const { return state_ == State::kUndecided && !held_.empty(); }
  // Takes the next bytes from the bridge (while neither passed nor refused): returns what
  // may go to the GUI now, which is empty while the bytes may still spell the refusal.
  std::string take(std::string_view bytes);

 private:
  enum class State { kUndecided, kPassed, kRefused };
  State state_ = State::kUndecided;
  std::string held_;
};

// Tracks the lines a GUI sends, to know whether it said "quit" (only the start of each line
// is kept).
class QuitWatch {
 public:
  // Feeds the bytes sent; true once a line that is "quit" (white space aside) has ended.
  bool feed(std::string_view bytes);

 private:
  std::string line_;
  bool overlong_ = false;
};

// The line printed for an engine of a scan reply ("ZEV_A64DED_<host>_<port>_<name>"):
// "<name> <host>:<port>", the address ready to pass to corvane-connect; other lines as they
// are.
std::string scanEntry(std::string_view line);

// Relays until the bridge closes (exit status 0) or something fails (status 1). Never
// returns: the standard input thread may be blocked in a read that nothing can end.
[[noreturn]] void runRelay(const Settings& s);

// Prints the engines of a management port, one a line; the exit status.
int runScan(const Settings& s);

// Writes the info string line to both streams and exits with status 1.
[[noreturn]] void failToGui(std::string_view what);

}  // namespace corvane::connect
