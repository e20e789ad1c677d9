"""Measures orvel-ftpd, and side by side pure-ftpd where it is installed, over
loopback: command latency and pipelining, small uploads, transfers alone and beside idle
sessions, many clients at once, and the daemon's memory and idle CPU. Rounds are interleaved
between the servers; the table shows medians and the ratio of ours to the best peer. Prints
figures; asserts nothing.

    python3 bench/transfer_bench.py build/orvel-ftpd [--rounds 3] [--size-mib 256]
        [--idle 500] [--clients 100] [--peers pure-ftpd] [--only NAME,...]
        [--compare EARLIER-ORVEL-FTPD]
"""

import argparse
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Orvel:
    name = "orvel-ftpd"

    def __init__(self, binary, name="orvel-ftpd"):
        self.name = name
        self.daemon = Daemon(binary)
        self.home = os.path.join(self.daemon.files, USER)
        os.makedirs(self.home)
        self.daemon.user("add", USER, "--home", self.home, "--write", "--delete",
                         password=PASSWORD)

    def start(self):
        self.daemon.start()
        self.port, self.pid = self.daemon.port, self.daemon.process.pid

    def stop(self):
        self.daemon.cleanup()


class PureFtpd:
    """pure-ftpd in the foreground with one virtual user, everything in a temporary folder."""
    name = "pure-ftpd"

    def __init__(self, binary):
        self.binary = binary
        self.folder = tempfile.mkdtemp(prefix="bench-pure-")
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        shutil.chown(self.home, "nobody", "nogroup")
        passwd, self.db = os.path.join(self.folder, "pureftpd.passwd"), os.path.join(
            self.folder, "pureftpd.pdb")
        subprocess.run(["pure-pw", "useradd", USER, "-u", "nobody", "-g", "nogroup", "-d",
                        self.home, "-f", passwd, "-m", "-F", self.db],
                       input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode(), check=True,
                       capture_output=True)
        # pure-pw's own hash costs seconds per log-in; SHA-512 crypt costs about what one
        # PBKDF2 derivation of ours does.
        digest = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(passwd) as f:
            fields = f.read().strip().split(":")
        fields[1] = digest
        with open(passwd, "w") as f:
            f.write(":".join(fields) + "\n")
        subprocess.run(["pure-pw", "mkdb", self.db, "-f", passwd], check=True,
                       capture_output=True)

    def start(self):
        self.port = free_port()
        self.process = subprocess.Popen(
            [self.binary, "-S", "127.0.0.1,%d" % self.port, "-l", "puredb:" + self.db, "-E",
             "-c", "5000", "-C", "5000", "-p", "40000:50000", "-A", "-H"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        self.pid = self.process.pid

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


def login(server, timeout=60):
    f = ftplib.FTP()
    f.connect("127.0.0.1", server.port, timeout=timeout)
    f.login(USER, PASSWORD)
    return f


def raw_login(server):
    """A logged-in control connection as a plain socket, for the command figures."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = s.makefile("rb")
    read_reply(reader)
    for line in ("USER " + USER, "PASS " + PASSWORD):
        s.sendall(line.encode() + b"\r\n")
        read_reply(reader)
    return s, reader


def read_reply(reader):
    line = reader.readline()
    while len(line) >= 4 and line[3:4] == b"-":
        line = reader.readline()
    if not line:
        raise RuntimeError("connection closed")
    return line


def noop_round_trips(server, count=5000):
    s, reader = raw_login(server)
    start = time.time()
    for _ in range(count):
        s.sendall(b"NOOP\r\n")
        read_reply(reader)
    seconds = time.time() - start
    s.close()
    return count / seconds


def pipelined_noops(server, count=20000, in_flight=16):
    s, reader = raw_login(server)
    start = time.time()
    s.sendall(b"NOOP\r\n" * in_flight)
    for i in range(count):
        read_reply(reader)
        if i + in_flight < count:
            s.sendall(b"NOOP\r\n")
    seconds = time.time() - start
    s.close()
    return count / seconds


def small_uploads(server, count=1000):
    f = login(server)
    f.voidcmd("TYPE I")
    payload = os.urandom(4096)
    start = time.time()
    for i in range(count):
        f.storbinary("STOR small%d.bin" % (i % 50), _Reader(payload))
    seconds = time.time() - start
    f.quit()
    return seconds


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, size):
        chunk = self.data[self.at:self.at + size]
        self.at += len(chunk)
        return chunk


def retr_mib_per_s(server, size_mib):
    f = login(server)
    f.voidcmd("TYPE I")
    start = time.time()
    got = [0]

    def take(chunk):
        got[0] += len(chunk)

    f.retrbinary("RETR big.bin", take, blocksize=1 << 20)
    seconds = time.time() - start
    f.quit()
    if got[0] != size_mib << 20:
        raise RuntimeError("RETR brought %d bytes" % got[0])
    return size_mib / seconds


def stor_mib_per_s(server, size_mib):
    f = login(server)
    f.voidcmd("TYPE I")
    block = bytes(1 << 20)

    class Source:
        left = size_mib

        def read(self, size):
            if self.left == 0:
                return b""
            self.left -= 1
            return block

    start = time.time()
    f.storbinary("STOR up.bin", Source(), blocksize=1 << 20)
    seconds = time.time() - start
    f.delete("up.bin")
    f.quit()
    return size_mib / seconds


def idle_and_stalled_cpu(server, idle, seconds=3):
    """CPU seconds the server uses in a few seconds while sessions sit idle and one download is
    stalled on a client that reads nothing."""
    sessions = open_idle_sessions(server, idle)
    stalled = login(server)
    stalled.voidcmd("TYPE I")
    data = stalled.transfercmd("RETR big.bin")
    time.sleep(0.5)
    before = _tree_cpu(server.pid)
    time.sleep(seconds)
    used = _tree_cpu(server.pid) - before
    data.close()
    stalled.close()
    for s, _ in sessions:
        s.close()
    return used


def _tree_cpu(pid):
    total = cpu_seconds(pid)
    for child in _children(pid):
        total += _tree_cpu(child)
    return total


def open_idle_sessions(server, count):
    sessions = []
    for _ in range(count):
        sessions.append(raw_login(server))
    return sessions


def retr_beside_idle(server, size_mib, idle):
    sessions = open_idle_sessions(server, idle)
    try:
        return retr_mib_per_s(server, size_mib)
    finally:
        for s, _ in sessions:
            s.close()


def clients_at_once(server, clients):
    errors = []

    def one():
        try:
            f = login(server)
            f.retrlines("LIST", lambda line: None)
            f.retrbinary("RETR small.bin", lambda chunk: None)
            f.quit()
        except Exception as error:  # noqa: BLE001 - counted, not raised
            errors.append(error)

    threads = [threading.Thread(target=one) for _ in range(clients)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("%d of %d clients failed: %r" % (len(errors), clients, errors[0]))
    return time.time() - start


def idle_session_kib(server, count=200):
    time.sleep(0.2)
    before = rss_kib(server.pid)
    sessions = open_idle_sessions(server, count)
    time.sleep(0.5)
    # A forking server's sessions are processes of their own.
    after = _tree_rss_kib(server.pid)
    for s, _ in sessions:
        s.close()
    return (after - before) / count


def _tree_rss_kib(pid):
    total = rss_kib(pid)
    for child in _children(pid):
        total += _tree_rss_kib(child)
    return total


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


# name, unit, better ("high" or "low"), function(server, args)
FIGURES = [
    ("NOOP round trips", "/s", "high", lambda s, a: noop_round_trips(s)),
    ("16 pipelined NOOPs in flight", "replies/s", "high", lambda s, a: pipelined_noops(s)),
    ("1000 uploads of 4 KiB, one session", "s", "low", lambda s, a: small_uploads(s)),
    ("RETR alone", "MiB/s", "high", lambda s, a: retr_mib_per_s(s, a.size_mib)),
    ("STOR alone", "MiB/s", "high", lambda s, a: stor_mib_per_s(s, a.size_mib)),
    ("RETR beside idle sessions", "MiB/s", "high",
     lambda s, a: retr_beside_idle(s, a.size_mib, a.idle)),
    ("clients at once (log-in, LIST, 4 KiB RETR, QUIT)", "s", "low",
     lambda s, a: clients_at_once(s, a.clients)),
    ("memory per idle logged-in session", "KiB", "low", lambda s, a: idle_session_kib(s)),
    ("CPU in 3 s beside idle sessions and a stalled download", "s", "low",
     lambda s, a: idle_and_stalled_cpu(s, a.idle)),
]


def prepare(server, size_mib):
    with open(os.path.join(server.home, "big.bin"), "wb") as f:
        f.truncate(size_mib << 20)
    with open(os.path.join(server.home, "small.bin"), "wb") as f:
        f.write(os.urandom(4096))
    if server.name != "orvel-ftpd":
        for name in ("big.bin", "small.bin"):
            shutil.chown(os.path.join(server.home, name), "nobody", "nogroup")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--compare", default="",
                        help="an earlier orvel-ftpd build to measure beside this one")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--peers", default="pure-ftpd")
    parser.add_argument("--only", default="", help="comma-separated figure name prefixes")
    args = parser.parse_args()

    servers = [Orvel(args.binary)]
    if args.compare:
        servers.append(Orvel(args.compare, "orvel-ftpd (earlier)"))
    makers = {"pure-ftpd": PureFtpd}
    for name in filter(None, args.peers.split(",")):
        binary = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin")
        if binary:
            servers.append(makers[name](binary))
        else:
            print("%s is not installed; left out" % name)
    figures = [f for f in FIGURES
               if not args.only or any(f[0].startswith(p) for p in args.only.split(","))]
    results = {(f[0], s.name): [] for f in figures for s in servers}
    try:
        for server in servers:
            server.start()
            prepare(server, args.size_mib)
        for _ in range(args.rounds):
            for name, _unit, _better, run in figures:
                for server in servers:
                    print("%s: %s" % (server.name, name), file=sys.stderr, flush=True)
                    try:
                        results[(name, server.name)].append(run(server, args))
                    except Exception as error:  # noqa: BLE001 - shown in the table
                        print("%s on %s failed: %r" % (name, server.name, error))
    finally:
        for server in servers:
            server.stop()

    names = [s.name for s in servers]
    print("\n| figure | " + " | ".join(names) + " | ours / best peer |")
    print("|---|" + "---|" * len(names) + "---|")
    for name, unit, better, _run in figures:
        medians = {n: statistics.median(results[(name, n)]) if results[(name, n)] else None
                   for n in names}
        peers = [v for n, v in medians.items()
                 if not n.startswith("orvel-ftpd") and v is not None]
        best = (max(peers) if better == "high" else min(peers)) if peers else None
        ratio = "%.2f" % (medians[names[0]] / best) if best and medians[names[0]] else "-"
        cells = ["%.4g" % v if v is not None else "failed" for v in medians.values()]
        print("| %s, %s | %s | %s |" % (name, unit, " | ".join(cells), ratio))


if __name__ == "__main__":
    main()
