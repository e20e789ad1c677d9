"""A fault soak against orvel-ftpd: 200 rounds of clients misbehaving around transfers (resets
during RETR and STOR, the control connection closed mid-transfer, ABOR at a random moment, PASV
never connected, PORT to a closed port, REST past the end or out of range). After every round
the server must answer NOOP on a fresh connection; at the end its descriptors and memory must be
back near where they were after the first rounds. Every reply is kept, so each transfer command
can be checked for exactly one final reply.

The rounds are drawn from a seeded generator: ORVEL_SOAK_SEED=N repeats a run."""

import os
import random
import re
import socket
import struct
import sys
import time
import unittest

from ftpd import Daemon, sanitized

BINARY = None
ROUNDS = 200
# The whole soak stops with a failure rather than run past this.
DEADLINE_SECONDS = 420
REPLY_TIMEOUT = 10
BIG_SIZE = 4 * 1024 * 1024
# Descriptors may differ by one or two in flight (a listener being replaced); memory by what
# the allocator keeps in its pools.
FD_MARGIN = 2
RSS_MARGIN_KIB = 4096
WARM_UP_ROUNDS = 16



class Control:
    """One control connection: sends command lines and reads replies one line at a time."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT)
        # Read by hand: a file object over a socket is unusable after its first time-out.
        self.pending = b""
        self.replies = []
        banner = self.reply()
        if not banner or not banner.startswith("220 "):
            raise AssertionError("no banner: %r" % banner)

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def reply(self):
        """The next reply line, or None when the server closed or said nothing in time."""
        while b"\n" not in self.pending:
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                return None
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        text = line.decode("latin-1").rstrip("\r")
        self.replies.append(text)
        return text

    def command(self, line):
        self.send(line)
        return self.reply()

    def login(self):
        assert self.command("USER soak").startswith("331 ")
        reply = self.command("PASS soak")
        assert reply == "230 User soak logged in.", reply

    def pasv(self):
        reply = self.command("PASV")
        match = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply or "")
        if not match:
            raise AssertionError("no passive port: %r" % reply)
        return int(match.group(5)) * 256 + int(match.group(6))

    def replies_until_marker(self, marker, start, finals=1):
        """Every reply from start on: it waits for that many final replies, then sends NOOP with
        a marker, so a second final reply sent by then is seen too, and stops at its answer."""
        deadline = time.time() + REPLY_TIMEOUT
        while len(final_replies(self.replies[start:])) < finals and time.time() < deadline:
            if self.reply() is None:
                break
        self.send("NOOP " + marker)
        expected = "200 Ok. Parameter was '%s'." % marker
        while True:
            line = self.reply()
            if line is None:
                raise AssertionError("no answer to the marker; replies: %r" % self.replies[start:])
            if line == expected:
                return self.replies[start:-1]

    def close(self, reset=False):
        close_socket(self.sock, reset)

    def data_connection(self):
        """A passive data connection that the server has taken: a connection reset before
        then would be turned away unseen and leave the transfer waiting for another. The pause
        lets the server go back to its event loop, where it accepts (a client answering at once
        keeps it reading command lines), and the NOOP proves it got there."""
        data = data_connection(self.pasv())
        time.sleep(0.05)
        assert self.command("NOOP") == "200 Ok. Parameter was ''."
        return data


def close_socket(sock, reset):
    if reset:
        # An abortive close: the peer gets a reset instead of an end of stream.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def data_connection(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window keeps a download from fitting in the socket buffers, so a reset lands while
    # the server is still sending.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    sock.settimeout(REPLY_TIMEOUT)
    sock.connect(("127.0.0.1", port))
    return sock


def drain(sock, limit=None):
    """Reads until the end of stream, or until limit bytes have come; returns the count."""
    count = 0
    try:
        while limit is None or count < limit:
            chunk = sock.recv(65536 if limit is None else min(65536, limit - count))
            if not chunk:
                break
            count += len(chunk)
    except OSError:
        pass
    return count


def closed_port():
    """A loopback port on which nothing listens any more."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


class Soak:
    """The rounds; each returns the transfer checks it made: (what, replies, other commands)."""

    def __init__(self, port, rng):
        self.port = port
        self.rng = rng

    def retr_reset(self, control):
        data = control.data_connection()
        start = len(control.replies)
        assert control.command("RETR big.bin").startswith("150 ")
        drain(data, self.rng.randrange(1, 256 * 1024))
        close_socket(data, reset=True)
        return [("RETR with a reset", control.replies_until_marker("r", start), 0)]

    def stor_reset(self, control):
        data = control.data_connection()
        start = len(control.replies)
        assert control.command("STOR upload.bin").startswith("150 ")
        try:
            data.sendall(os.urandom(self.rng.randrange(1, 512 * 1024)))
        except OSError:
            pass
        close_socket(data, reset=True)
        return [("STOR with a reset", control.replies_until_marker("s", start), 0)]

    def control_closed_mid_transfer(self, control):
        data = control.data_connection()
        upload = self.rng.random() < 0.5
        control.command("STOR upload.bin" if upload else "RETR big.bin")
        if upload:
            try:
                data.sendall(os.urandom(64 * 1024))
            except OSError:
                pass
        else:
            drain(data, 64 * 1024)
        control.close(reset=self.rng.random() < 0.5)
        # The server ends the data connection with the control one; nothing more to read.
        if upload:
            data.shutdown(socket.SHUT_WR)
        drain(data)
        data.close()
        return []

    def abor_at_random(self, control):
        data = control.data_connection()
        upload = self.rng.random() < 0.5
        start = len(control.replies)
        assert control.command("STOR upload.bin" if upload else "RETR big.bin").startswith("150 ")
        deadline = time.time() + self.rng.random() * 0.05
        while time.time() < deadline:
            if upload:
                try:
                    data.sendall(os.urandom(4096))
                except OSError:
                    break
            elif drain(data, 4096) == 0:
                break
        control.send("ABOR")
        if upload:
            try:
                data.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        drain(data)
        data.close()
        what = "%s then ABOR" % ("STOR" if upload else "RETR")
        return [(what, control.replies_until_marker("a", start, 2), 1)]

    def pasv_never_connected(self, control):
        control.pasv()
        if self.rng.random() < 0.5:
            return []
        # A download left waiting for its connection, then replaced by a new PASV.
        start = len(control.replies)
        assert control.command("RETR a.txt").startswith("150 ")
        control.send("PASV")
        return [("RETR never connected", control.replies_until_marker("p", start, 2), 1)]

    def port_to_closed_port(self, control):
        port = closed_port()
        reply = control.command("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
        assert reply == "200 Port command successful.", reply
        start = len(control.replies)
        control.send("RETR a.txt")
        return [("RETR to a closed port", control.replies_until_marker("c", start), 0)]

    def bad_rest(self, control):
        offset = self.rng.choice(["-1", str(2 ** 63), str(BIG_SIZE + 1)])
        control.command("REST " + offset)
        data = control.data_connection()
        start = len(control.replies)
        control.command("RETR big.bin")
        drain(data)
        data.close()
        return [("RETR after REST " + offset, control.replies_until_marker("t", start), 0)]

    KINDS = [retr_reset, stor_reset, control_closed_mid_transfer, abor_at_random,
             pasv_never_connected, port_to_closed_port, bad_rest]


def final_replies(replies):
    return [r for r in replies if not r.startswith("1")]


def proc_fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class SoakTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        seed = int(os.environ.get("ORVEL_SOAK_SEED", "1620"))
        print("soak seed %d (ORVEL_SOAK_SEED)" % seed, flush=True)
        cls.daemon = Daemon(BINARY)
        d = cls.daemon
        home = os.path.join(d.files, "soak")
        os.makedirs(home)
        code, _, err = d.user("add", "soak", "--home", home, "--write", "--delete", password="soak")
        assert code == 0, err
        with open(os.path.join(home, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_SIZE))
        with open(os.path.join(home, "a.txt"), "wb") as f:
            f.write(b"alpha\r\n")
        d.start()
        pid = d.process.pid
        cls.is_sanitized = sanitized(pid)

        rng = random.Random(seed)
        soak = Soak(d.port, rng)
        plan = [Soak.KINDS[i % len(Soak.KINDS)] for i in range(ROUNDS)]
        rng.shuffle(plan)
        cls.unanswered = []
        cls.transfers = []
        cls.failures = []
        started = time.time()
        for number, kind in enumerate(plan):
            if time.time() - started > DEADLINE_SECONDS:
                cls.failures.append("the soak ran out of time after %d rounds" % number)
                break
            if number == WARM_UP_ROUNDS:
                cls.fds_before = settled_fd_count(pid, None)
                cls.rss_before = proc_rss_kib(pid)
            control = Control(d.port)
            try:
                control.login()
                cls.transfers += [(number, kind.__name__) + check for check in kind(soak, control)]
            except AssertionError as failure:
                cls.failures.append("round %d (%s): %s" % (number, kind.__name__, failure))
            finally:
                control.close()
            if not answers_noop(d.port):
                cls.unanswered.append("round %d (%s)" % (number, kind.__name__))
        cls.rounds_run = number + 1
        cls.fds_after = settled_fd_count(pid, cls.fds_before + FD_MARGIN)
        cls.rss_after = proc_rss_kib(pid)
        print("soak: %d rounds in %.1f s; descriptors %d -> %d; resident %d -> %d KiB" %
              (cls.rounds_run, time.time() - started, cls.fds_before, cls.fds_after,
               cls.rss_before, cls.rss_after), flush=True)
        cls.exit_code = d.stop()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def test_every_round_ran_and_the_server_kept_answering(self):
        self.assertEqual(self.failures, [])
        self.assertEqual(self.rounds_run, ROUNDS)
        self.assertEqual(self.unanswered, [], "no NOOP answer on a fresh connection after these")

    def test_descriptors_and_memory_come_back(self):
        self.assertLessEqual(self.fds_after, self.fds_before + FD_MARGIN,
                             "descriptors %d after the soak, %d before" %
                             (self.fds_after, self.fds_before))
        if not self.is_sanitized:
            self.assertLessEqual(self.rss_after, self.rss_before + RSS_MARGIN_KIB,
                                 "resident memory %d KiB after the soak, %d KiB before" %
                                 (self.rss_after, self.rss_before))
        # A sanitized daemon that leaked would exit with its leak report instead.
        self.assertEqual(self.exit_code, 0, "exit code of the stopped daemon")

    def test_every_transfer_command_gets_exactly_one_final_reply(self):
        wrong = []
        for number, kind, what, replies, others in self.transfers:
            if len(final_replies(replies)) != 1 + others:
                wrong.append("round %d (%s) %s: %r" % (number, kind, what, replies))
        self.assertEqual(wrong, [], "transfer commands without exactly one final reply:\n" +
                         "\n".join(wrong))


def settled_fd_count(pid, target):
    """The descriptor count once closes in flight have gone through (at most a few seconds)."""
    deadline = time.time() + 5
    count = proc_fd_count(pid)
    while time.time() < deadline:
        time.sleep(0.1)
        latest = proc_fd_count(pid)
        if latest == count and (target is None or latest <= target):
            return latest
        count = latest
    return count


def answers_noop(port):
    try:
        control = Control(port)
        try:
            return control.command("NOOP") == "200 Ok. Parameter was ''."
        finally:
            control.close()
    except (OSError, AssertionError):
        return False


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
