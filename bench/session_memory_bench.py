"""Measures what an idle logged-in session costs orvel-ftpd, and pyftpdlib where it is
installed: the daemon's resident memory with N sessions logged in and idle, less its memory
with none, divided by N. Rounds are interleaved between the servers; prints the median per
server. Asserts nothing.

    python3 bench/session_memory_bench.py build/orvel-ftpd [--sessions 1000] [--rounds 3]
        [--peers pyftpdlib]
"""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "interop"))
from ftpd import Daemon  # noqa: E402

USER, PASSWORD = "bench", "bench"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled_rss(pid, timeout=10):
    """The resident size once it has stayed the same for half a second."""
    last, since = rss_kib(pid), time.time()
    deadline = time.time() + timeout
    while time.time() < deadline:
        time.sleep(0.1)
        now = rss_kib(pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= 0.5:
            break
    return last


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def read_reply(s):
    """One whole reply, multi-line ones included; returns its last line."""
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed: %r" % data)
        data += chunk
        lines = data.split(b"\r\n")
        for line in lines[:-1]:
            if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
                return line


def log_in(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    read_reply(s)
    s.sendall(b"USER %s\r\n" % USER.encode())
    read_reply(s)
    s.sendall(b"PASS %s\r\n" % PASSWORD.encode())
    reply = read_reply(s)
    if not reply.startswith(b"230"):
        raise RuntimeError("log-in refused: %r" % reply)
    return s


class Orvel:
    name = "orvel-ftpd"

    def __init__(self, binary):
        # Nothing may close an idle session while it is counted.
        self.daemon = Daemon(binary, "LoginTimeout=0\nIdleTimeout=0\nMaxClientsPerAddress=0\n")
        home = os.path.join(self.daemon.files, USER)
        os.makedirs(home)
        self.daemon.user("add", USER, "--home", home, password=PASSWORD)

    def start(self):
        self.daemon.start()
        self.port, self.pid = self.daemon.port, self.daemon.process.pid

    def stop(self):
        self.daemon.cleanup()


def pyftpdlib_python():
    """A Python that imports pyftpdlib: this one, or the system's where Debian installed it."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import pyftpdlib"], capture_output=True).returncode == 0:
            return python
    return None


class Pyftpdlib:
    """Debian's pyftpdlib with one user, its home a temporary folder."""
    name = "pyftpdlib"

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="bench-pyftpdlib-")

    def start(self):
        self.port = free_port()
        script = ("import logging, sys\n"
                  "from pyftpdlib.authorizers import DummyAuthorizer\n"
                  "from pyftpdlib.handlers import FTPHandler\n"
                  "from pyftpdlib.servers import FTPServer\n"
                  "logging.disable(logging.CRITICAL)\n"
                  "a = DummyAuthorizer()\n"
                  "a.add_user(%r, %r, %r, perm='elradfmw')\n"
                  "FTPHandler.authorizer = a\n"
                  "FTPHandler.timeout = None\n"
                  "s = FTPServer(('127.0.0.1', %d), FTPHandler)\n"
                  "s.max_cons = 0\n"
                  "s.max_cons_per_ip = 0\n"
                  "s.serve_forever()\n" % (USER, PASSWORD, self.folder, self.port))
        self.process = subprocess.Popen([pyftpdlib_python(), "-c", script],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        self.pid = self.process.pid

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


def measure(server, sessions):
    """KiB per idle logged-in session for one fresh server process."""
    server.start()
    try:
        # One session first, so memory that the first log-in alone brings (libraries, caches)
        # is not counted against every session.
        first = log_in(server.port)
        first.sendall(b"NOOP\r\n")
        read_reply(first)
        base, base_fds = settled_rss(server.pid), open_descriptors(server.pid)
        clients = [log_in(server.port) for _ in range(sessions)]
        loaded, loaded_fds = settled_rss(server.pid), open_descriptors(server.pid)
        for s in clients + [first]:
            s.close()
        return (loaded - base) / sessions, loaded_fds - base_fds
    finally:
        server.stop()


def raise_descriptor_limit(sessions):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, sessions + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peers", default="pyftpdlib",
                        help="comma-separated peers to measure where installed; empty for none")
    args = parser.parse_args()
    limit = raise_descriptor_limit(args.sessions)
    if limit < args.sessions + 64:
        sys.exit("the descriptor limit %d is too low for %d sessions" % (limit, args.sessions))

    servers = [lambda: Orvel(args.binary)]
    peers = [p for p in args.peers.split(",") if p]
    if "pyftpdlib" in peers:
        if pyftpdlib_python():
            servers.append(Pyftpdlib)
        else:
            print("pyftpdlib is not installed; measuring orvel-ftpd alone")

    figures = {}
    for round_number in range(args.rounds):
        for make in servers:
            server = make()
            per_session, fds = measure(server, args.sessions)
            figures.setdefault(server.name, []).append(per_session)
            print("round %d  %-11s %6.2f KiB per session, %d descriptors for %d sessions" %
                  (round_number + 1, server.name, per_session, fds, args.sessions))
    print()
    print("%-11s  median KiB per idle logged-in session (%d sessions)" % ("server",
                                                                          args.sessions))
    for name, values in figures.items():
        print("%-11s  %6.2f" % (name, statistics.median(values)))


if __name__ == "__main__":
    main()
