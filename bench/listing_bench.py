"""Measures orvel-ftpd's listings of one large directory: the wall time of LIST and of MLSD from
the command to the final reply, the daemon's peak memory during each, and the slowest NOOP round
trip of another client while the listing runs. Prints figures; asserts nothing.

    python3 bench/listing_bench.py build/orvel-ftpd [--entries 100000] [--rounds 3]
"""

import argparse
import ftplib
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "interop"))
from ftpd import Daemon  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class MemoryWatch:
    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, rss_kib(pid), False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.peak


def make_directory(folder, entries):
    os.makedirs(folder)
    for i in range(entries):
        # Names of a usual length; a few directories among the files.
        path = os.path.join(folder, "entry-%07d.dat" % i)
        if i % 100 == 0:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(b"x" * (i % 512))


def listing(port, command):
    """Seconds from the command to the final reply, and the bytes and lines received."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=120)
    f.login("bench", "bench")
    received = [0, 0]

    def take(line):
        received[0] += len(line) + 2
        received[1] += 1

    started = time.perf_counter()
    f.retrlines(command, take)
    elapsed = time.perf_counter() - started
    f.quit()
    return elapsed, received[0], received[1]


def drain(port, command):
    """One listing read in large pieces and dropped, so that this process spends little time
    between reads and the NOOP thread beside it is not kept waiting for the interpreter."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=120)
    f.login("bench", "bench")
    conn = f.transfercmd(command)
    while conn.recv(1 << 20):
        pass
    conn.close()
    f.voidresp()
    f.quit()


def noop_beside(port, command):
    """The slowest NOOP round trip of a second client, and how many it made, while one listing
    runs."""
    other = ftplib.FTP()
    other.connect("127.0.0.1", port, timeout=120)
    other.login("bench", "bench")
    lister = threading.Thread(target=drain, args=(port, command))
    lister.start()
    worst, count = 0.0, 0
    while lister.is_alive():
        started = time.perf_counter()
        other.voidcmd("NOOP")
        worst = max(worst, time.perf_counter() - started)
        count += 1
    lister.join()
    other.quit()
    return worst, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    daemon = Daemon(args.binary)
    try:
        home = os.path.join(daemon.files, "bench")
        os.makedirs(home)
        code, _, err = daemon.user("add", "bench", "--home", home, "--write", password="bench")
        assert code == 0, err
        make_directory(os.path.join(home, "big"), args.entries)
        daemon.start()
        pid = daemon.process.pid
        print("directory of %d entries, best of %d rounds" % (args.entries, args.rounds))
        for command in ("LIST big", "MLSD big", "LIST big", "MLSD big"):
            times = []
            watch = MemoryWatch(pid)
            rest = rss_kib(pid)
            for _ in range(args.rounds):
                elapsed, size, lines = listing(daemon.port, command)
                times.append(elapsed)
            peak = watch.done()
            print("%-9s %7.3f s  %9d bytes  %7d lines  memory %6d KiB at rest, %6d KiB peak"
                  % (command, min(times), size, lines, rest, peak))
        for command in ("LIST big", "MLSD big"):
            worst = []
            for _ in range(args.rounds):
                slowest, count = noop_beside(daemon.port, command)
                worst.append((slowest, count))
            slowest, count = min(worst)
            print("%-9s another client's slowest NOOP %7.2f ms (of %d), best of %d rounds"
                  % (command, slowest * 1000, count, args.rounds))
    finally:
        daemon.cleanup()


if __name__ == "__main__":
    main()
