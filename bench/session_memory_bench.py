"""Measures what an idle logged-in session costs orvel-ftpd, and the peers where they are
installed: the proportional set size (Pss) of the server and every process it forked, with N
sessions logged in and idle, less the same with one, divided by N. Each round starts every
server afresh, so memory freed by earlier work cannot hide growth; rounds are interleaved
between the servers. Pss splits shared pages between the processes sharing them, so a forking
server's sessions are charged for their own pages, not for the whole program each. Prints the
median per server. Asserts nothing.

    python3 bench/session_memory_bench.py build/orvel-ftpd [--sessions 1000] [--rounds 3]
        [--peers vsftpd,pure-ftpd,proftpd,pyftpdlib]
"""

import argparse
import os
import resource
import socket
import statistics
import sys
import time

import peers


def open_descriptors(pid):
    return sum(len(os.listdir("/proc/%d/fd" % p)) for p in peers.tree(pid))


def settled_pss(pid, timeout=20):
    """The server's Pss once it has stayed the same for half a second."""
    last, since = peers.tree_pss_kib(pid), time.time()
    deadline = time.time() + timeout
    while time.time() < deadline:
        time.sleep(0.1)
        now = peers.tree_pss_kib(pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= 0.5:
            break
    return last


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
    s.sendall(b"USER %s\r\n" % peers.USER.encode())
    read_reply(s)
    s.sendall(b"PASS %s\r\n" % peers.PASSWORD.encode())
    reply = read_reply(s)
    if not reply.startswith(b"230"):
        raise RuntimeError("log-in refused: %r" % reply)
    return s


def measure(server, sessions):
    """KiB per idle logged-in session, and descriptors for them, for one fresh server."""
    server.start()
    try:
        # One session first, so memory that the first log-in alone brings (libraries, caches)
        # is not counted against every session.
        first = log_in(server.port)
        first.sendall(b"NOOP\r\n")
        read_reply(first)
        base, base_fds = settled_pss(server.pid), open_descriptors(server.pid)
        clients = [log_in(server.port) for _ in range(sessions)]
        loaded, loaded_fds = settled_pss(server.pid), open_descriptors(server.pid)
        for s in clients + [first]:
            s.close()
        return (loaded - base) / sessions, loaded_fds - base_fds
    finally:
        server.stop()


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, wanted))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peers", default=",".join(peers.PEERS),
                        help="comma-separated peers to measure where installed; empty for none")
    args = parser.parse_args()
    limit = raise_descriptor_limit(args.sessions + 256)
    if limit < args.sessions + 64:
        sys.exit("the descriptor limit %d is too low for %d sessions" % (limit, args.sessions))

    servers = [peers.Orvel(os.path.abspath(args.binary))]
    servers += peers.make_peers([p for p in args.peers.split(",") if p])
    figures = {}
    for round_number in range(args.rounds):
        for i, server in enumerate(servers):
            # Every round but the first needs a server that has done nothing yet.
            if round_number:
                servers[i] = server = server.fresh()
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
