"""Measures orvel-ftpd's log-ins per second: many parallel connections, each doing USER, PASS
and QUIT over loopback, for a stored PBKDF2 digest. Also measures how long one other client's
NOOP takes while the log-ins run, and while one connection pipelines 3,000 log-ins at once.
Prints figures; asserts nothing.

    python3 bench/login_bench.py build/orvel-ftpd [--workers 32] [--seconds 5] [--rounds 3]
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import time

import peers


def read_reply(stream):
    while True:
        line = stream.readline()
        if not line:
            raise ConnectionError("closed")
        if line[3:4] != b"-":
            return line


def log_in_once(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream = s.makefile("rb")
        read_reply(stream)
        s.sendall(b"USER bench\r\n")
        read_reply(stream)
        s.sendall(b"PASS bench\r\n")
        if not read_reply(stream).startswith(b"230"):
            raise RuntimeError("log-in refused")
        s.sendall(b"QUIT\r\n")
        read_reply(stream)


def worker(port, until, counts):
    done = 0
    while time.time() < until:
        log_in_once(port)
        done += 1
    counts.put(done)


def noop_latency(port, until):
    """Round-trip times of NOOP on one logged-in connection while the log-ins run."""
    times = []
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream = s.makefile("rb")
        read_reply(stream)
        while time.time() < until:
            start = time.perf_counter()
            s.sendall(b"NOOP\r\n")
            read_reply(stream)
            times.append(time.perf_counter() - start)
            time.sleep(0.01)
    return times


def noop_beside_pipelined_burst(port, burst=3000):
    """Seconds one client's NOOP takes while another connection has pipelined a burst of
    USER/PASS pairs, and the seconds the burst takes to be answered."""
    busy = socket.create_connection(("127.0.0.1", port), timeout=60)
    busy_stream = busy.makefile("rb")
    read_reply(busy_stream)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as other:
        other.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        other_stream = other.makefile("rb")
        read_reply(other_stream)
        start = time.perf_counter()
        busy.sendall(b"USER bench\r\nPASS bench\r\n" * burst)
        time.sleep(0.005)
        noop_start = time.perf_counter()
        other.sendall(b"NOOP\r\n")
        read_reply(other_stream)
        noop = time.perf_counter() - noop_start
    for _ in range(2 * burst):
        read_reply(busy_stream)
    whole = time.perf_counter() - start
    busy.close()
    return noop, whole


def one_round(port, workers, seconds):
    until = time.time() + seconds
    counts = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(port, until, counts))
             for _ in range(workers)]
    start = time.time()
    for p in procs:
        p.start()
    latencies = noop_latency(port, until)
    total = sum(counts.get() for _ in procs)
    for p in procs:
        p.join()
    elapsed = time.time() - start
    return total / elapsed, latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--workers", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    # The refused-log-in defences are off in its settings.
    daemon = peers.Orvel(os.path.abspath(args.binary))
    daemon.start()
    try:
        rates, worst = [], []
        for _ in range(args.rounds):
            rate, latencies = one_round(daemon.port, args.workers, args.seconds)
            rates.append(rate)
            worst.append(max(latencies))
            print("round: %.0f log-ins/s, NOOP meanwhile: median %.2f ms, max %.2f ms"
                  % (rate, statistics.median(latencies) * 1000, max(latencies) * 1000))
        print("log-ins/s (median of %d rounds, %d parallel clients, %d cores): %.0f"
              % (args.rounds, args.workers, os.cpu_count(), statistics.median(rates)))
        print("worst NOOP round trip during log-ins: %.2f ms" % (max(worst) * 1000))
        noop, whole = noop_beside_pipelined_burst(daemon.port)
        print("NOOP beside 3000 pipelined log-ins on one connection: %.2f ms (the burst took %.2f s)"
              % (noop * 1000, whole))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
