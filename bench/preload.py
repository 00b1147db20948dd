#!/usr/bin/env python3
"""The first client of the day, with and without -preload, against real Stockfish.

Starts the given corvane binary on a free loopback port with Stockfish (tests/stockfish-wrapper)
as its only engine, once cold and once with -preload (waiting for its "engine preloaded" line),
and times the first client's first replies: connect and "uci" to "uciok", then "ucinewgame" and
"isready" to "readyok". Each mode runs --rounds times with a fresh bridge; medians are printed.

Python 3 standard library only.

  bench/preload.py build/release/corvane [--rounds 10]
"""

import argparse
import statistics
import sys
import tempfile
import time

from benchlib import Bridge, Conn, Failure


def first_client(port):
    began = time.monotonic()
    c = Conn(port)
    c.send("uci\n")
    while c.line() != "uciok":
        pass
    uci = time.monotonic() - began
    began = time.monotonic()
    c.send("ucinewgame\n")
    c.ready()
    ready = time.monotonic() - began
    c.quit()
    return uci, ready


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("corvane")
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()
    results = {}
    for mode, extra in (("cold", ()), ("preload", ("-preload",))):
        uci, ready = [], []
        for _ in range(args.rounds):
            with tempfile.TemporaryDirectory() as tmp:
                bridge = Bridge(args.corvane, tmp, extra)
                try:
                    if extra:
                        bridge.wait_count("engine preloaded", 1)
                    u, r = first_client(bridge.port)
                    uci.append(u)
                    ready.append(r)
                finally:
                    bridge.stop()
        results[mode] = (statistics.median(uci), statistics.median(ready))
    print("%-8s %14s %22s" % ("mode", "uci -> uciok", "ucinewgame -> readyok"))
    for mode, (u, r) in results.items():
        print("%-8s %11.2f ms %19.2f ms" % (mode, u * 1e3, r * 1e3))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("preload: " + str(e), file=sys.stderr)
        sys.exit(1)
