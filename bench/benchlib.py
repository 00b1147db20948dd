"""What the benchmark scripts share: paths, a loopback client that reads whole lines with a
time limit, free ports, listening checks, process checks and percentiles. Python 3 standard
library only; imported by the scripts beside it."""

import os
import socket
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
