#!/usr/bin/env python3
"""Hand-over of one Stockfish process from a client that leaves mid-search to the next one.

Starts the given corvane binary on a free loopback port with Stockfish (tests/stockfish-wrapper)
as its only engine, and measures two things:

1. Stale lines. Client A sends "position startpos" and "go infinite", reads until the engine
   reports a depth, and disconnects while the search runs. Client B then takes the engine, in one
   of three ways: already waiting and silent (it sends "isready" once A has gone), already
   waiting with its "isready" sent, or connecting just after A has gone. B reads its "readyok",
   then searches "position startpos moves e2e4" to a small depth and reads to its bestmove.
   A hand-over counts as stale when B receives any line it did not cause: anything before its
   readyok, or an "info" or "bestmove" line with a white move (A's search) where B's own search
   can show only black ones.
2. Hand-over time: from A's disconnect to B's readyok, with B waiting with its "isready" sent,
   once with A's search running at the disconnect and once with the engine idle.

With --lc0-fake PATH (the test's fake engine, build/release/fake_engine), the engine is that
program searching as lc0 does (a "go", "position" or "ucinewgame" during a search ends it
without a bestmove; "go perft" gets an error line), and the measure is the one that broke lc0
hand-overs: client A sends some last lines and leaves while B waits with its "isready" sent;
the time from A's leave to B's readyok, and whether the engine was restarted.

Python 3 standard library only. The bridge runs in a process group of its own, which is killed
at the end with the engine in it; the temporary directory is removed.

  bench/handover.py build/release/corvane [--rounds 30] [--timing-rounds 100]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import benchlib
from benchlib import WRAPPER, Bridge, Conn, Failure, percentile


# The twenty legal replies to 1. e4: every move of B's own search is one of these, every move
# of A's search (from the start position) is white's.
BLACK_REPLIES = {
    "a7a6", "a7a5", "b7b6", "b7b5", "c7c6", "c7c5", "d7d6", "d7d5", "e7e6", "e7e5",
    "f7f6", "f7f5", "g7g6", "g7g5", "h7h6", "h7h5", "b8a6", "b8c6", "g8f6", "g8h6",
}

SITUATIONS = [
    ("silent", "B waiting, nothing sent"),
    ("isready", "B waiting, isready sent"),
    ("after", "B connecting after A left"),
]


def start_search(port):
    """Client A: an endless search, returned once the engine has reported a depth."""
    a = Conn(port)
    a.send("position startpos\ngo infinite\n")
    while not a.line().startswith("info depth "):
        pass
    return a


def settle(port):
    """Client A without a search: it leaves an idle engine."""
    a = Conn(port)
    a.send("isready\n")
    while a.line() != "readyok":
        pass
    return a


def move_after(line, key):
    words = line.split()
    if key in words[:-1]:
        return words[words.index(key) + 1]
    return None


def foreign(line):
    """A line after B's "go" that B's search from 1. e4 cannot have printed."""
    if line.startswith("bestmove "):
        return move_after(line, "bestmove") not in BLACK_REPLIES
    if not line.startswith("info "):
        return True
    for key in ("pv", "currmove"):
        move = move_after(line, key)
        if move is not None and move not in BLACK_REPLIES:
            return True
    return False


def next_client_exchange(b, depth):
    """B's readyok and its own search; returns the lines it did not cause that came before its
    readyok, and those that came after."""
    early, late = [], []
    while True:
        line = b.line()
        if line == "readyok":
            break
        early.append(line)
    b.send("position startpos moves e2e4\ngo depth %d\n" % depth)
    while True:
        line = b.line()
        if foreign(line):
            late.append(line)
        elif line.startswith("bestmove "):
            return early, late


def hand_over(bridge, situation, depth):
    a = start_search(bridge.port)
    b = None
    if situation != "after":
        sessions = bridge.count("connection start")
        b = Conn(bridge.port)
        if situation == "isready":
            b.send("isready\n")
        bridge.wait_count("connection start", sessions + 1)
    a.close()
    if b is None:
        b = Conn(bridge.port)
    if situation != "isready":
        b.send("isready\n")
    try:
        return next_client_exchange(b, depth)
    finally:
        b.close()


def timed_leave(bridge, a):
    """Seconds from A's disconnect to B's readyok, B waiting with its isready sent, and the
    lines B received before its readyok."""
    sessions = bridge.count("connection start")
    b = Conn(bridge.port)
    b.send("isready\n")
    bridge.wait_count("connection start", sessions + 1)
    t0 = time.monotonic()
    a.close()
    before = []
    while True:
        line = b.line()
        if line == "readyok":
            break
        before.append(line)
    elapsed = time.monotonic() - t0
    b.close()
    return elapsed, before


def timed_hand_over(bridge, searching):
    """Seconds from A's disconnect to B's readyok, B waiting with its isready sent."""
    a = start_search(bridge.port) if searching else settle(bridge.port)
    return timed_leave(bridge, a)[0]


# Client A's last lines before it leaves, and a line A reads before it leaves (or None).
LC0_ROWS = [
    ("go infinite", "go infinite\n", "info depth"),
    ("go infinite, go infinite", "go infinite\ngo infinite\n", None),
    ("go infinite, position, go infinite",
     "go infinite\nposition startpos moves e2e4\ngo infinite\n", None),
    ("go infinite, ucinewgame", "go infinite\nucinewgame\n", None),
    ("go perft 3", "go perft 3\n", "error"),
    ("go nodes 50 cut short by the leave", "go nodes 50", None),
]


def run_lc0(args):
    # A bridge that fails the hand-over answers B only after its 30 s ready wait and a restart.
    benchlib.REPLY_WAIT = 75.0
    with tempfile.TemporaryDirectory(prefix="corvane-handover-") as tmp:
        bridge = Bridge(args.corvane, tmp, engine="%s lc0" % os.path.abspath(args.lc0_fake))
        try:
            warm = settle(bridge.port)
            warm.close()
            print("corvane hand-over, %s, the fake engine searching as lc0" % args.corvane)
            print("  %-40s %12s %12s" % ("A's last lines, then it leaves", "median ms", "max ms"))
            for label, lines, seen in LC0_ROWS:
                times = []
                for _ in range(args.rounds):
                    a = Conn(bridge.port)
                    a.send("position startpos\n" + lines)
                    if seen:
                        while not a.line().startswith(seen):
                            pass
                    elapsed, before = timed_leave(bridge, a)
                    if before:
                        raise Failure("B received lines before its readyok: %r" % before)
                    times.append(elapsed * 1e3)
                print("  %-40s %12.1f %12.1f" % (label, statistics.median(times), max(times)))
            print("\nBridge log: %d engine start(s), %d failed reset(s)"
                  % (bridge.count("engine started"), bridge.count("engine reset")))
        finally:
            bridge.stop()


def run(args):
    with tempfile.TemporaryDirectory(prefix="corvane-handover-") as tmp:
        bridge = Bridge(args.corvane, tmp)
        try:
            warm = settle(bridge.port)  # starts the engine
            warm.close()
            print("corvane hand-over, %s, Stockfish via %s" % (args.corvane, WRAPPER))
            print("\nStale lines: hand-overs in which B received a line it did not cause, "
                  "of %d each" % args.rounds)
            print("  %-32s %8s %15s %14s" % ("", "stale", "before readyok", "after readyok"))
            examples = []
            for key, label in SITUATIONS:
                stale = before = after = 0
                for i in range(args.rounds):
                    early, late = hand_over(bridge, key, args.depth)
                    before += bool(early)
                    after += bool(late)
                    if early or late:
                        stale += 1
                        if len(examples) < args.examples:
                            examples.append("%s, hand-over %d: before readyok %s, after %s"
                                            % (label, i + 1, early, late))
                print("  %-32s %8s %15d %14d" % (label, "%d/%d" % (stale, args.rounds), before,
                                                  after))
            for e in examples:
                print("    " + e)
            print("\nHand-over time: A's disconnect to B's readyok, B waiting with isready sent, "
                  "%d each" % args.timing_rounds)
            print("  %-32s %10s %10s" % ("", "median ms", "p90 ms"))
            for searching, label in ((True, "search running at disconnect"),
                                     (False, "engine idle at disconnect")):
                times = [timed_hand_over(bridge, searching) * 1e3
                         for _ in range(args.timing_rounds)]
                print("  %-32s %10.2f %10.2f" % (label, statistics.median(times),
                                                  percentile(times, 90)))
            print("\nBridge log: %d engine start(s), %d failed reset(s)"
                  % (bridge.count("engine started"), bridge.count("engine reset")))
        finally:
            bridge.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("corvane", help="path of the corvane binary")
    p.add_argument("--rounds", type=int, default=30, help="hand-overs per situation")
    p.add_argument("--timing-rounds", type=int, default=100, help="timed hand-overs per case")
    p.add_argument("--depth", type=int, default=6, help="depth of B's own search")
    p.add_argument("--examples", type=int, default=5, help="stale hand-overs to print")
    p.add_argument("--lc0-fake", help="the fake engine, run as lc0 (instead of Stockfish)")
    args = p.parse_args()
    if not args.lc0_fake and not os.access("/usr/games/stockfish", os.X_OK):
        print("stockfish is not installed at /usr/games/stockfish", file=sys.stderr)
        return 77
    try:
        (run_lc0 if args.lc0_fake else run)(args)
    except Failure as e:
        print("failed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
