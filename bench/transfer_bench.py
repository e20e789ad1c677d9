"""Measures orvel-ftpd: 1 GiB RETR and STOR throughput with curl over loopback, the daemon's
memory during them, and the wall time of many clients each doing log-in, PASV, LIST, a 4 KiB
RETR and QUIT at once. Prints figures; asserts nothing.

    python3 bench/transfer_bench.py build/orvel-ftpd [--size-mib 1024] [--clients 200]
"""

import argparse
import ftplib
import io
import os
import subprocess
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
        self.pid, self.peak, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.05)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.peak


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_and_stalled_cpu(port, pid, seconds=3):
    """CPU the daemon uses while 50 clients sit idle and one download is stalled on a client
    that reads nothing."""
    idle = []
    for _ in range(50):
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=30)
        f.login("bench", "bench")
        idle.append(f)
    stalled = ftplib.FTP()
    stalled.connect("127.0.0.1", port, timeout=30)
    stalled.login("bench", "bench")
    stalled.voidcmd("TYPE I")
    data = stalled.transfercmd("RETR big.bin")
    time.sleep(0.5)
    before = cpu_seconds(pid)
    time.sleep(seconds)
    used = cpu_seconds(pid) - before
    data.close()
    for f in idle + [stalled]:
        f.close()
    return used, seconds


def timed_curl(args):
    start = time.time()
    subprocess.run(["curl", "-sS", "-u", "bench:bench", *args], check=True)
    return time.time() - start


def one_client(port, errors):
    try:
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=60)
        f.login("bench", "bench")
        f.retrlines("LIST", lambda line: None)
        f.retrbinary("RETR small.bin", lambda chunk: None)
        f.quit()
    except Exception as error:  # noqa: BLE001 - counted, not raised
        errors.append(error)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--clients", type=int, default=200)
    args = parser.parse_args()

    d = Daemon(args.binary)
    try:
        home = os.path.join(d.files, "bench")
        os.makedirs(home)
        d.user("add", "bench", "--home", home, "--write", password="bench")
        size = args.size_mib * 1024 * 1024
        with open(os.path.join(home, "big.bin"), "wb") as f:
            f.truncate(size)
        with open(os.path.join(home, "small.bin"), "wb") as f:
            f.write(os.urandom(4096))
        d.start()
        url = "ftp://127.0.0.1:%d/" % d.port
        idle = rss_kib(d.process.pid)
        print("daemon RSS at rest: %d KiB" % idle)

        watch = MemoryWatch(d.process.pid)
        seconds = timed_curl(["-o", "/dev/null", url + "big.bin"])
        print("RETR %d MiB: %.2f s, %.1f MiB/s, peak RSS %d KiB"
              % (args.size_mib, seconds, args.size_mib / seconds, watch.done()))

        watch = MemoryWatch(d.process.pid)
        seconds = timed_curl(["-T", os.path.join(home, "big.bin"), url + "up.bin"])
        print("STOR %d MiB: %.2f s, %.1f MiB/s, peak RSS %d KiB"
              % (args.size_mib, seconds, args.size_mib / seconds, watch.done()))
        os.remove(os.path.join(home, "up.bin"))

        used, seconds = idle_and_stalled_cpu(d.port, d.process.pid)
        print("50 idle clients and one stalled download: %.2f s of CPU in %d s" % (used, seconds))

        errors = []
        threads = [threading.Thread(target=one_client, args=(d.port, errors))
                   for _ in range(args.clients)]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("%d clients (log-in, PASV, LIST, 4 KiB RETR, QUIT) at once: %.2f s, %d failed"
              % (args.clients, time.time() - start, len(errors)))
        for error in errors[:5]:
            print("  ", repr(error))
    finally:
        d.cleanup()


if __name__ == "__main__":
    main()
