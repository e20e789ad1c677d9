"""Measures orvel-ftpd and, side by side in one run, every peer that is installed or unpacked
by bench/peers.sh (vsftpd, pure-ftpd, ProFTPD, pyftpdlib), over loopback with files on tmpfs:
command latency and pipelining, small uploads, 1 GiB transfers with curl and the server CPU they
cost, transfers beside idle sessions, many clients at once, log-ins per second and memory per
idle session; and the machine's own loopback limit. Rounds are interleaved between the servers
(their order turning each round); the table shows medians, the ratio of ours to the best peer
and whether each goal holds. Prints figures; asserts nothing.

    python3 bench/transfer_bench.py build/orvel-ftpd [--rounds 3] [--size-mib 1024]
        [--peers vsftpd,pure-ftpd,proftpd,pyftpdlib] [--only PREFIX,...]
        [--compare EARLIER-ORVEL-FTPD] [--idle 500] [--clients 100,500] [--sessions 1000]
"""

import argparse
import ftplib
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import login_bench
import peers
import session_memory_bench


def login(server, timeout=60):
    f = ftplib.FTP()
    f.connect("127.0.0.1", server.port, timeout=timeout)
    f.login(peers.USER, peers.PASSWORD)
    return f


def raw_login(server):
    """A logged-in control connection as a plain socket, for the command figures."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = s.makefile("rb")
    read_reply(reader)
    for line in ("USER " + peers.USER, "PASS " + peers.PASSWORD):
        s.sendall(line.encode() + b"\r\n")
        reply = read_reply(reader)
    if not reply.startswith(b"230"):
        raise RuntimeError("log-in refused: %r" % reply)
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
    """Replies per second with IN_FLIGHT NOOPs always unanswered. The client takes whatever
    replies have arrived in one read and sends as many NOOPs in one write: a send for each reply
    cost the client more than the server (until 2026-12-21, see the README)."""
    s, reader = raw_login(server)
    start = time.time()
    s.sendall(b"NOOP\r\n" * in_flight)
    sent, received, pending = in_flight, 0, b""
    while received < count:
        data = reader.read1(65536)
        if not data:
            raise RuntimeError("connection closed after %d replies" % received)
        lines = (pending + data).split(b"\r\n")
        pending = lines.pop()
        for line in lines:
            if not line.startswith(b"200"):
                raise RuntimeError("NOOP answered %r" % line)
        received += len(lines)
        more = min(len(lines), count - sent)
        if more:
            s.sendall(b"NOOP\r\n" * more)
            sent += more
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


def curl_transfer(server, direction, big, size_mib):
    """One RETR or STOR of the big file with curl: MiB/s, and the server's CPU seconds per GiB
    moved, read from /proc before the transfer and once its session has ended."""
    url = "ftp://127.0.0.1:%d/" % server.port
    if direction == "RETR":
        command, moved = ["-o", "/dev/null", "-w", "%{size_download}", url + "big.bin"], None
    else:
        command = ["-T", big, "-w", "%{size_upload}", url + "up.bin"]
    resting = len(peers.tree(server.pid))
    before = peers.tree_cpu_seconds(server.pid)
    start = time.time()
    done = subprocess.run(["curl", "-q", "-sS", "-u", "%s:%s" % (peers.USER, peers.PASSWORD),
                           *command], capture_output=True, text=True, timeout=600)
    seconds = time.time() - start
    # A forking server's session process ends after the reply to QUIT; its time counts.
    deadline = time.time() + 3
    while len(peers.tree(server.pid)) > resting and time.time() < deadline:
        time.sleep(0.02)
    cpu = peers.tree_cpu_seconds(server.pid) - before
    moved = int(float(done.stdout or 0))
    if direction == "STOR":
        try:
            os.remove(os.path.join(server.home, "up.bin"))
        except OSError:
            pass
    if done.returncode != 0 or moved != size_mib << 20:
        raise RuntimeError("curl %s moved %d bytes, code %d: %s" % (
            direction, moved, done.returncode, done.stderr.strip()))
    return size_mib / seconds, cpu * 1024 / size_mib


def open_idle_sessions(server, count):
    return [raw_login(server) for _ in range(count)]


def close_sessions(sessions):
    for s, _ in sessions:
        s.close()


def retr_beside_idle(server, big, size_mib, idle):
    sessions = open_idle_sessions(server, idle)
    try:
        return curl_transfer(server, "RETR", big, size_mib)[0]
    finally:
        close_sessions(sessions)


def _client_session(server):
    f = login(server)
    f.retrlines("LIST", lambda line: None)
    f.retrbinary("RETR small.bin", lambda chunk: None)
    f.quit()


def _clients_worker(server, count, ready, go, results):
    """COUNT client threads of one process, made before the start and let go together."""
    errors, ends = [], []
    release = threading.Event()

    def one():
        release.wait()
        try:
            _client_session(server)
        except Exception as error:  # noqa: BLE001 - counted, not raised
            errors.append(repr(error))
        ends.append(time.monotonic())

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    ready.release()
    go.wait()
    release.set()
    for t in threads:
        t.join()
    results.put((max(ends), errors))


def clients_at_once(server, clients):
    """Seconds from the start until the last of CLIENTS clients, all started together, has
    logged in, LISTed and RETRieved 4 KiB over PASV and QUIT; any failure fails the round.
    The clients are threads spread over one process per core: in one Python process their own
    work, serialised by its interpreter lock, took as long as the whole figure for every
    server, so the figure measured the client."""
    processes = max(1, min(clients, os.cpu_count() or 1))
    context = multiprocessing.get_context("fork")
    ready, go, results = context.Semaphore(0), context.Event(), context.Queue()
    workers = [context.Process(target=_clients_worker,
                               args=(server, clients // processes + (i < clients % processes),
                                     ready, go, results))
               for i in range(processes)]
    for w in workers:
        w.start()
    for _ in workers:
        ready.acquire()
    start = time.monotonic()
    go.set()
    outcomes = [results.get(timeout=600) for _ in workers]
    for w in workers:
        w.join()
    errors = [e for _, found in outcomes for e in found]
    if errors:
        raise RuntimeError("%d of %d clients failed: %s" % (len(errors), clients, errors[0]))
    return max(end for end, _ in outcomes) - start


def idle_and_stalled_cpu(server, idle, seconds=3):
    """CPU seconds the server uses in a few seconds while sessions sit idle and one download is
    stalled on a client that reads nothing."""
    sessions = open_idle_sessions(server, idle)
    stalled = login(server)
    stalled.voidcmd("TYPE I")
    data = stalled.transfercmd("RETR big.bin")
    time.sleep(0.5)
    before = peers.tree_cpu_seconds(server.pid)
    time.sleep(seconds)
    used = peers.tree_cpu_seconds(server.pid) - before
    data.close()
    stalled.close()
    close_sessions(sessions)
    return used


def _serve_file(listener, path, size):
    """Answers one HTTP request with the file, sent with sendfile(2) and nothing else."""
    conn, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
    with open(path, "rb") as f:
        offset = 0
        while offset < size:
            offset += os.sendfile(conn.fileno(), f.fileno(), offset, size - offset)
    conn.close()


def loopback_mib_per_s(path, size_mib):
    """The machine's limit for a server that sends with sendfile(2) to the same client as the
    RETR figure: curl fetches the file over HTTP from a process that does nothing but send it,
    over 127.0.0.1."""
    size = size_mib << 20
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = multiprocessing.Process(target=_serve_file, args=(listener, path, size))
    sender.start()
    start = time.time()
    done = subprocess.run(["curl", "-q", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                           "http://127.0.0.1:%d/big.bin" % listener.getsockname()[1]],
                          capture_output=True, text=True, timeout=600)
    seconds = time.time() - start
    sender.join()
    listener.close()
    if int(float(done.stdout or 0)) != size:
        raise RuntimeError("loopback moved %s bytes: %s" % (done.stdout, done.stderr.strip()))
    return size_mib / seconds


# Each measurement gives one or more figures: (name, unit, better).
MEASUREMENTS = [
    ("retr", lambda s, a: curl_transfer(s, "RETR", a.big, a.size_mib),
     [("RETR {size} (curl)", "MiB/s", "high"), ("server CPU per GiB sent", "s", "low")]),
    ("stor", lambda s, a: curl_transfer(s, "STOR", a.big, a.size_mib),
     [("STOR {size} (curl)", "MiB/s", "high"), ("server CPU per GiB received", "s", "low")]),
    ("small", lambda s, a: (small_uploads(s),),
     [("1000 uploads of 4 KiB on one session", "s", "low")]),
    ("pipelined", lambda s, a: (pipelined_noops(s),),
     [("16 pipelined NOOPs in flight", "replies/s", "high")]),
    ("noop", lambda s, a: (noop_round_trips(s),), [("NOOP round trips", "/s", "high")]),
] + [
    ("clients%d" % n, (lambda n: lambda s, a: (clients_at_once(s, n),))(n),
     [("%d clients at once (log-in, PASV, LIST, 4 KiB RETR, QUIT)" % n, "s", "low")])
    for n in (100, 500)
] + [
    ("logins", lambda s, a: (login_bench.one_round(s.port, a.workers, a.login_seconds)[0],),
     [("log-ins", "/s", "high")]),
    ("memory", lambda s, a: (session_memory_bench.measure(s.fresh(), a.sessions)[0],),
     [("memory per idle logged-in session", "KiB", "low")]),
    ("beside", lambda s, a: (retr_beside_idle(s, a.big, a.size_mib, a.idle),),
     [("one RETR while {idle} other sessions sit idle", "MiB/s", "high")]),
    ("stalled", lambda s, a: (idle_and_stalled_cpu(s, a.idle),),
     [("CPU in 3 s beside {idle} idle sessions and a stalled download", "s", "low")]),
]
BESIDE_RATIO = "RETR beside {idle} idle sessions / the same server's RETR alone"


def goal(name, better, ours, medians, best, loopback, failures):
    """Whether the goal for one figure holds in this run, with the figure it rests on."""
    def holds(ok, text):
        return ("yes" if ok else "no") + (" (%s)" % text if text else "")

    if ours is None:
        return "no (failed)"
    ratio = ours / best if best else None
    if name.startswith("RETR") and "beside" not in name:
        within = "%.2f of loopback" % (ours / loopback) if loopback else "loopback not measured"
        return holds(ratio is not None and ratio >= 1.0 and (loopback or 0) * 0.8 <= ours,
                     within)
    if name.startswith("RETR beside"):
        return holds(ours >= 0.9, "")
    if name.startswith("log-ins") or name.startswith("memory"):
        py = medians.get("pyftpdlib")
        if not py:
            return "- (no pyftpdlib)"
        r = ours / py
        return holds(r >= 1.0 if name.startswith("log-ins") else r <= 1.0,
                     "%.2f of pyftpdlib" % r)
    if "clients at once" in name:
        return holds(ratio is not None and ratio <= 1.0 and not failures,
                     "%d failed rounds" % failures if failures else "")
    if name.startswith("CPU in 3 s"):
        return "-"
    if ratio is None:
        return "-"
    return holds(ratio >= 1.0 if better == "high" else ratio <= 1.0, "")


def private_copy(binary, folder, name):
    """A copy of the daemon for this run alone: the memory figure starts it afresh every round,
    and a rebuild in the meantime must not change what is measured."""
    copy = os.path.join(folder, name)
    shutil.copy2(binary, copy)
    print("%s: %s, built %s" % (name, os.path.abspath(binary), time.strftime(
        "%Y-%m-%d %H:%M:%S UTC", time.gmtime(os.stat(binary).st_mtime))))
    return copy


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--compare", default="",
                        help="an earlier orvel-ftpd build to measure beside this one")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--sessions", type=int, default=1000,
                        help="idle sessions for the memory figure")
    parser.add_argument("--workers", type=int, default=32, help="log-in client processes")
    parser.add_argument("--login-seconds", type=float, default=3)
    parser.add_argument("--peers", default=",".join(peers.PEERS))
    parser.add_argument("--only", default="",
                        help="comma-separated prefixes of figure names, or measurement keys (%s)"
                        % ",".join(m[0] for m in MEASUREMENTS))
    args = parser.parse_args()
    session_memory_bench.raise_descriptor_limit(args.sessions + 2 * args.idle + 1024)

    sizes = {"size": "1 GiB" if args.size_mib == 1024 else "%d MiB" % args.size_mib,
             "idle": args.idle}
    measurements = [(key, run, [(n.format(**sizes), u, b) for n, u, b in figures])
                    for key, run, figures in MEASUREMENTS]
    if args.only:
        wanted = args.only.split(",")
        measurements = [m for m in measurements
                        if m[0] in wanted or any(f[0].startswith(p) for f in m[2] for p in wanted)]

    # Everything on tmpfs: the servers' folders and the big file, hard-linked into every home.
    work = tempfile.mkdtemp(prefix="orvel-bench-", dir="/dev/shm")
    os.chmod(work, 0o755)
    tempfile.tempdir = work
    args.big = os.path.join(work, "big.bin")
    small = os.path.join(work, "small.bin")
    # Random bytes, so the reads measure the page cache and not the zero-filling of holes.
    with open(args.big, "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(1 << 20))
    with open(small, "wb") as f:
        f.write(os.urandom(4096))

    servers = []
    print("load at start: %s, %d cores, %s" % (load(), os.cpu_count(),
                                               time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    results, failures, loopback = {}, {}, []
    try:
        servers.append(peers.Orvel(private_copy(args.binary, work, "orvel-ftpd")))
        if args.compare:
            servers.append(peers.Orvel(private_copy(args.compare, work, "orvel-ftpd-earlier"),
                                       "orvel-ftpd (earlier)"))
        servers += peers.make_peers([p for p in args.peers.split(",") if p])
        for server in servers:
            for path in (args.big, small):
                os.link(path, os.path.join(server.home, os.path.basename(path)))
            server.start()
        for round_number in range(args.rounds):
            # The best of three: a limit, and the machine is shared.
            loopback.append(max(loopback_mib_per_s(args.big, args.size_mib) for _ in range(3)))
            print("round %d: loopback %.0f MiB/s" % (round_number + 1, loopback[-1]),
                  file=sys.stderr, flush=True)
            turn = round_number % len(servers)
            order = servers[turn:] + servers[:turn]
            for key, run, figures in measurements:
                for server in order:
                    try:
                        values = run(server, args)
                    except Exception as error:  # noqa: BLE001 - shown in the table
                        print("round %d: %s on %s failed: %s" % (round_number + 1, key,
                                                               server.name, error),
                              file=sys.stderr, flush=True)
                        for name, _, _ in figures:
                            failures.setdefault((name, server.name), []).append(str(error))
                        continue
                    for (name, _, _), value in zip(figures, values):
                        results.setdefault((name, server.name), []).append(value)
                    print("round %d: %s on %s: %s" % (
                        round_number + 1, key, server.name,
                        ", ".join("%.4g" % v for v in values)), file=sys.stderr, flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print_table(servers, measurements, results, failures, loopback, args)


def figure_text(value):
    return "%.0f" % value if value >= 1000 else "%.4g" % value


def print_table(servers, measurements, results, failures, loopback, args):
    names = [s.name for s in servers]
    limit = statistics.median(loopback) if loopback else None

    def median(name, server):
        values = results.get((name, server))
        return statistics.median(values) if values else None

    rows = [(name, unit, better) for _, _, figures in measurements for name, unit, better in
            figures]
    retr, beside = (next((r[0] for r in rows if r[0].startswith(p)), None)
                    for p in ("RETR ", "one RETR while"))
    print("\nload at end: %s; loopback limit (curl from a sendfile-only sender, median): %s MiB/s\n"
          % (load(), "%.0f" % limit if limit else "-"))
    print("| figure | " + " | ".join(names) + " | ours / best peer | goal holds |")
    print("|---|" + "---|" * len(names) + "---|---|")
    for name, unit, better in rows:
        medians = {n: median(name, n) for n in names}
        peer_values = [v for n, v in medians.items()
                       if not n.startswith("orvel-ftpd") and v is not None]
        best = (max(peer_values) if better == "high" else min(peer_values)) \
            if peer_values else None
        ours = medians[names[0]]
        ratio = "%.2f" % (ours / best) if best and ours else "-"
        cells = []
        for n in names:
            failed = len(failures.get((name, n), []))
            cell = figure_text(medians[n]) if medians[n] is not None else "failed"
            if failed and medians[n] is not None:
                cell += " (%d of %d rounds failed)" % (failed, args.rounds)
            cells.append(cell)
        ours_failed = len(failures.get((name, names[0]), []))
        print("| %s, %s | %s | %s | %s |" % (
            name, unit, " | ".join(cells), ratio,
            goal(name, better, ours, medians, best, limit, ours_failed)))
        if name == beside and retr:
            own = {n: (medians[n] / median(retr, n)) if medians[n] and median(retr, n) else None
                   for n in names}
            print("| %s | %s | - | %s |" % (
                BESIDE_RATIO.format(idle=args.idle),
                " | ".join("%.2f" % v if v is not None else "-" for v in own.values()),
                goal("RETR beside", "high", own[names[0]], own, None, limit, 0)))
    print("\npassword checks: " + "; ".join("%s %s" % (s.name, s.hashing) for s in servers))
    for (name, server), errors in sorted(failures.items()):
        print("failed: %s on %s: %s" % (name, server, errors[0]))


if __name__ == "__main__":
    main()
