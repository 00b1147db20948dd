#!/usr/bin/env python3
"""What HAProxy in front of corvane costs: round trips and hand-overs, through it and direct.

Starts the given corvane binary with two Stockfish engines (tests/stockfish-wrapper) on free
loopback ports and its management port, and HAProxy in front of them with examples/haproxy.cfg
itself: its defaults, frontend and backend sections with loopback addresses, and its thread
count. In one run it measures:

1. Round trip: `isready` to `readyok` on a warm engine, one session through HAProxy and one
   direct to an engine port, in alternating batches so that both see the same machine load.
2. Hand-over: from client A's `quit` to client B's `readyok`, B waiting with its `isready`
   sent. Through HAProxy, both engines are taken (by A and a second client) so that B waits in
   HAProxy's queue; direct, B waits at corvane on A's engine port.

Python 3 standard library only. corvane and HAProxy run in process groups of their own, killed
at the end with the engines in them; the temporary directory is removed.

  bench/fleet.py build/release/corvane [--samples 5000] [--batch 500] [--handovers 200]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import REPLY_WAIT, ROOT, WRAPPER, Conn, Failure, free_port, listening, percentile


def fleet_config(example, front, engines, mgmt, stats):
    """examples/haproxy.cfg for this run: its defaults, frontend and backend sections with
    loopback addresses (the check on this run's management port), and of its global section
    only the thread count. HAProxy logs to standard error and has a statistics socket in the
    run's directory."""
    out = ["global", "    log stderr format raw local0 info",
           "    stats socket %s mode 600 level admin" % stats]
    in_global = False
    servers_written = False
    for line in example.splitlines():
        text = line.split("#", 1)[0].rstrip()
        words = text.split()
        if not words:
            continue
        if not line[0].isspace():  # a section starts
            in_global = words[0] == "global"
            if not in_global:
                out.append(text)
        elif in_global:
            if words[0] == "nbthread":
                out.append(text)
        elif words[0] == "bind":
            out.append(" ".join(["    bind", "127.0.0.1:%d" % front] + words[2:]))
        elif words[0] == "server":
            if not servers_written:
                out += [" ".join(["    server", "sf%d" % (i + 1), "127.0.0.1:%d" % port] +
                                 words[3:])
                        for i, port in enumerate(engines)]
                servers_written = True
        elif words[0] == "default-server":
            for i in range(1, len(words) - 1):
                if words[i] == "port":
                    words[i + 1] = str(mgmt)
            out.append("    " + " ".join(words))
        else:
            out.append(text)
    return "\n".join(out) + "\n"


def wait_for(what, predicate, proc=None):
    deadline = time.monotonic() + REPLY_WAIT
    while not predicate():
        if proc is not None and proc.poll() is not None:
            raise Failure("%s: the process exited" % what)
        if time.monotonic() > deadline:
            raise Failure("%s: not within %ss" % (what, REPLY_WAIT))
        time.sleep(0.005)


class Fleet:
    """corvane with two Stockfish engines, and HAProxy in front of them."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.engine_ports = [free_port(), free_port()]
        self.mgmt_port = free_port()
        self.port = free_port()
        self.procs = []

    def launch(self, corvane, haproxy):
        """Starts both; stop() ends whatever has started, also when this fails half way."""
        tmp = self.tmp
        profiles = os.path.join(tmp, "profiles.conf")
        with open(profiles, "w") as f:
            # Fixed arguments, which the wrapper drops: Stockfish would read lc0's as commands.
            for i, port in enumerate(self.engine_ports):
                f.write("sf%d %d %s bench\n" % (i + 1, port, WRAPPER))
        self.corvane_log = os.path.join(tmp, "corvane.log")
        self.haproxy_log = os.path.join(tmp, "haproxy.log")
        self.stats = os.path.join(tmp, "haproxy.sock")
        self.start([corvane, "-profiles", profiles, "-mgmt-listen",
                    "127.0.0.1:%d" % self.mgmt_port, "-engine-idle-timeout", "0"],
                   self.corvane_log)
        wait_for("corvane's management port",
                 lambda: "management listener active" in self.read(self.corvane_log),
                 self.procs[-1])
        config = os.path.join(tmp, "haproxy.cfg")
        with open(os.path.join(ROOT, "examples", "haproxy.cfg")) as f:
            example = f.read()
        with open(config, "w") as f:
            f.write(fleet_config(example, self.port, self.engine_ports, self.mgmt_port,
                                 self.stats))
        self.start([haproxy, "-db", "-f", config], self.haproxy_log)
        wait_for("HAProxy's frontend", lambda: listening(self.port), self.procs[-1])

    def start(self, argv, log_path):
        log = open(log_path, "w")
        self.procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, start_new_session=True))
        log.close()

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def queued(self):
        """Clients waiting in HAProxy's queues: the backend's and each server's (`qcur`)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.stats)
            s.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        rows = data.decode().splitlines()
        names = rows[0].lstrip("# ").split(",")
        rows = [dict(zip(names, row.split(","))) for row in rows[1:] if row]
        return sum(int(r["qcur"] or 0) for r in rows if r["svname"] != "FRONTEND")

    def stop(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


def round_trips(port, count):
    """Seconds of `count` isready round trips in one session."""
    c = Conn(port)
    c.ready()  # the session's own start is not a round trip
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        c.ready()
        times.append(time.perf_counter() - t0)
    c.quit()
    return times


def hand_over(fleet, through_haproxy):
    """Seconds from A's quit to B's readyok, B waiting with its isready sent."""
    if through_haproxy:
        a, other = Conn(fleet.port), Conn(fleet.port)
        a.ready()
        other.ready()  # both engines taken: B can only wait in HAProxy's queue
        b = Conn(fleet.port)
        b.send("isready\n")
        wait_for("B in HAProxy's queue", lambda: fleet.queued() == 1)
    else:
        port = fleet.engine_ports[0]
        sessions = fleet.read(fleet.corvane_log).count("connection start")
        a, other = Conn(port), None
        a.ready()
        b = Conn(port)
        b.send("isready\n")
        wait_for("B in line at corvane",
                 lambda: fleet.read(fleet.corvane_log).count("connection start") >= sessions + 2)
    t0 = time.perf_counter()
    # A leaves as socat and GUIs do: it sends quit and closes its end when the bridge has closed
    # the connection. HAProxy frees A's server only then, when both ends are closed.
    a.quit()
    while b.line() != "readyok":
        pass
    elapsed = time.perf_counter() - t0
    b.quit()
    if other is not None:
        other.quit()
    return elapsed


def row(label, times):
    ms = [t * 1e3 for t in times]
    print("  %-30s %8d %10.3f %10.3f %10.3f" % (label, len(ms), statistics.median(ms),
                                                percentile(ms, 90), percentile(ms, 99)))


def run(args, haproxy):
    with tempfile.TemporaryDirectory(prefix="corvane-fleet-") as tmp:
        fleet = Fleet(tmp)
        try:
            fleet.launch(args.corvane, haproxy)
            for port in fleet.engine_ports:
                round_trips(port, 10)  # starts both engines
            direct, proxied = [], []
            for _ in range(max(1, args.samples // args.batch)):
                direct += round_trips(fleet.engine_ports[0], args.batch)
                proxied += round_trips(fleet.port, args.batch)
            print("corvane behind HAProxy, %s, Stockfish via %s" % (args.corvane, WRAPPER))
            print("\nRound trip isready -> readyok, warm engine, batches of %d alternating"
                  % args.batch)
            print("  %-30s %8s %10s %10s %10s" % ("", "samples", "median ms", "p90 ms",
                                                  "p99 ms"))
            row("direct to the engine port", direct)
            row("through HAProxy", proxied)
            print("  %-30s %19.3f %21.3f" % ("added by HAProxy",
                                           (statistics.median(proxied) -
                                            statistics.median(direct)) * 1e3,
                                           (percentile(proxied, 99) -
                                            percentile(direct, 99)) * 1e3))
            direct, proxied = [], []
            for _ in range(args.handovers):
                direct.append(hand_over(fleet, False))
                proxied.append(hand_over(fleet, True))
            print("\nHand-over: A's quit to waiting B's readyok (B's isready sent)")
            print("  %-30s %8s %10s %10s %10s" % ("", "samples", "median ms", "p90 ms",
                                                  "p99 ms"))
            row("direct (B waits at corvane)", direct)
            row("through HAProxy (its queue)", proxied)
            log = fleet.read(fleet.corvane_log)
            print("\ncorvane: %d sessions, %d engine start(s), %d failed reset(s)"
                  % (log.count("connection start"), log.count("engine started"),
                     log.count("engine reset")))
        finally:
            fleet.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("corvane", help="path of the corvane binary")
    p.add_argument("--samples", type=int, default=5000, help="round trips each way")
    p.add_argument("--batch", type=int, default=500, help="round trips per session")
    p.add_argument("--handovers", type=int, default=200, help="timed hand-overs each way")
    args = p.parse_args()
    haproxy = shutil.which("haproxy", path=os.environ.get("PATH", "") + ":/usr/sbin")
    if haproxy is None or not os.access("/usr/games/stockfish", os.X_OK):
        print("haproxy or stockfish is not installed (scripts/setup installs both)",
              file=sys.stderr)
        return 77
    try:
        run(args, haproxy)
    except Failure as e:
        print("failed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
