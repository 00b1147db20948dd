"""What the benchmark scripts share: paths, a loopback client that reads whole lines with a
time limit, free ports, listening checks, process checks, percentiles, and the bridge on
Stockfish that the single-engine scripts start. Python 3 standard library only; imported by
the scripts beside it."""

import os
import re
import signal
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRAPPER = os.path.join(ROOT, "tests", "stockfish-wrapper")
REPLY_WAIT = 20.0  # seconds for any single reply; a miss is a failure, not a figure


class Failure(Exception):
    pass


class Conn:
    """A loopback client that reads whole lines with a time limit."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text.encode())

    def line(self):
        deadline = time.monotonic() + REPLY_WAIT
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no reply within %ss" % REPLY_WAIT)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise Failure("no reply within %ss" % REPLY_WAIT)
            if not chunk:
                raise Failure("connection closed; unread: %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def ready(self):
        """Sends isready and reads up to readyok."""
        self.send("isready\n")
        while self.line() != "readyok":
            pass

    def quit(self):
        """Sends quit and waits for the connection to close."""
        self.send("quit\n")
        while self.sock.recv(65536):
            pass
        self.sock.close()

    def close(self):
        # With search output unread, the close resets the connection, as a client that quits
        # mid-search does.
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1].endswith(want) and fields[3] == "0A":
                return True
    return False


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


class Bridge:
    """corvane on a free port with Stockfish, in a process group of its own; `extra` are more
    options for the bridge."""

    def __init__(self, corvane, tmp, extra=(), engine=None):
        self.port = free_port()
        profiles = os.path.join(tmp, "profiles.conf")
        with open(profiles, "w") as f:
            if engine:
                # Another program and its arguments, e.g. the fake engine searching as lc0.
                f.write("engine %d %s\n" % (self.port, engine))
            else:
                # Fixed arguments, which the wrapper drops: Stockfish would read lc0's as
                # commands.
                f.write("stockfish %d %s bench\n" % (self.port, WRAPPER))
        self.log_path = os.path.join(tmp, "corvane.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [corvane, "-listen", "127.0.0.1:0", "-mgmt-listen", "", "-profiles", profiles,
             "-engine-idle-timeout", "0", "-idle-exit-timeout", "0", *extra],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True)
        deadline = time.monotonic() + REPLY_WAIT
        while not listening(self.port):
            if self.proc.poll() is not None:
                raise Failure("corvane exited: " + self.log_text())
            if time.monotonic() > deadline:
                raise Failure("corvane never listened on port %d" % self.port)
            time.sleep(0.01)

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def count(self, needle):
        return self.log_text().count(needle)

    def wait_count(self, needle, n):
        """Polls the bridge's log until `needle` occurs `n` times."""
        deadline = time.monotonic() + REPLY_WAIT
        while self.count(needle) < n:
            if time.monotonic() > deadline:
                raise Failure("the bridge never logged %r %d times" % (needle, n))
            time.sleep(0.001)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        # The engine was in the bridge's group; make sure it is gone too.
        for pid in set(int(p) for p in re.findall(r"engine started .* pid=(\d+)", self.log_text())):
            deadline = time.monotonic() + 5
            while pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            if pid_alive(pid):
                raise Failure("engine pid %d outlived the bridge" % pid)
        self.log.close()
