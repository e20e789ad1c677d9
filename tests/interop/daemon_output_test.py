"""orvel-ftpd's events list when standard output is read slowly, or not at all for a while."""

import ftplib
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

from ftpd import Daemon

BINARY = None

NOTICE = re.compile(r"^! (\d+) events-list lines? dropped: standard output was not read$")
# Command lines stay below 255 bytes; with this filler a few thousand NOOPs make far more
# events-list lines than the pipe and the daemon's queue of 1 MiB hold together.
FILLER = "x" * 200


class PausableDaemon(Daemon):
    """A daemon whose events-list reader can stop and resume, as a paused terminal or a stalled
    log collector does; the pipe then fills and stays full."""

    def __init__(self, binary):
        super().__init__(binary)
        self.reading = threading.Event()
        self.reading.set()

    def _read_stdout(self):
        while True:
            self.reading.wait()
            line = self.process.stdout.readline()
            if not line:
                return
            with self._lock:
                self.lines.append(line.decode("latin-1").rstrip("\n"))


def noops(port, params):
    """One session that sends NOOP with each parameter and checks every reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        reader = s.makefile("rb")
        assert reader.readline().startswith(b"220 ")
        for p in params:
            s.sendall(b"NOOP " + p.encode() + b"\r\n")
            reply = reader.readline()
            assert reply == b"200 Ok. Parameter was '%s'.\r\n" % p.encode(), reply
        s.sendall(b"QUIT\r\n")
        assert reader.readline().startswith(b"221 ")


def wait_for(predicate, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class DaemonOutputTest(unittest.TestCase):
    def setUp(self):
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            if isinstance(self.daemon, PausableDaemon):
                self.daemon.reading.set()
            self.daemon.cleanup()

    def start_pausable(self):
        d = self.daemon = PausableDaemon(BINARY)
        os.makedirs(os.path.join(d.files, "home"))
        code, _, err = d.user("add", "alice", "--home", os.path.join(d.files, "home"),
                              password="s3cret")
        self.assertEqual(code, 0, err)
        d.start()
        self.assertTrue(d.wait_for_line("! Server started"))
        return d

    def notice(self, d):
        for i, line in enumerate(d.events()):
            match = NOTICE.match(line)
            if match:
                return i, int(match.group(1))
        return None

    def test_a_stopped_reader_costs_lines_never_the_service(self):
        d = self.start_pausable()
        d.reading.clear()
        loaded = 4000
        # Every reply arrives although nothing reads the events list.
        noops(d.port, ["%d-%s" % (i, FILLER) for i in range(loaded)])
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", d.port, timeout=10)
        self.assertEqual(ftp.login("alice", "s3cret"), "230 User alice logged in.")
        for _ in range(20):
            self.assertEqual(ftp.voidcmd("NOOP"), "200 Ok. Parameter was ''.")
        ftp.quit()

        d.reading.set()
        self.assertTrue(wait_for(lambda: self.notice(d)), d.events()[-3:])
        noops(d.port, ["after"])
        self.assertTrue(d.wait_for_line("< 127.0.0.1 NOOP after"))

        lines = d.events()
        at, dropped = self.notice(d)
        # Whole lines only, the first ones in their order, then the gap and its notice.
        for line in lines:
            self.assertRegex(line, r"^[!<>] ")
        seen = [int(m.group(1)) for m in
                (re.match(r"< 127\.0\.0\.1 NOOP (\d+)-x+$", line) for line in lines[:at]) if m]
        self.assertEqual(seen, list(range(len(seen))))
        self.assertLess(len(seen), loaded)
        # At least a command and a reply line for every NOOP that is missing.
        self.assertGreaterEqual(dropped, 2 * (loaded - len(seen)) - 1)
        self.assertNotIn("< 127.0.0.1 USER alice", lines)
        self.assertGreater(lines.index("< 127.0.0.1 NOOP after"), at)
        self.assertEqual([line for line in lines if NOTICE.match(line)], [lines[at]])

    def test_a_stopped_reader_does_not_hold_up_the_stop(self):
        d = self.start_pausable()
        d.reading.clear()
        noops(d.port, ["%d-%s" % (i, FILLER) for i in range(4000)])
        d.process.send_signal(signal.SIGTERM)
        # The daemon gives up on the queue after a bounded wait instead of hanging.
        self.assertEqual(d.process.wait(timeout=30), 0)

    def test_a_reader_that_keeps_up_gets_every_line_in_order(self):
        d = self.daemon = Daemon(BINARY)
        d.start()
        self.assertTrue(d.wait_for_line("! Server started"))
        count = 3000
        noops(d.port, ["seq-%d" % i for i in range(count)])
        self.assertTrue(d.wait_for_line("! 127.0.0.1 disconnected", timeout=20))
        lines = d.events()
        expected = []
        for i in range(count):
            expected += ["< 127.0.0.1 NOOP seq-%d" % i,
                         "> 127.0.0.1 200 Ok. Parameter was 'seq-%d'." % i]
        self.assertEqual([line for line in lines if "seq-" in line], expected)
        self.assertFalse([line for line in lines if NOTICE.match(line)])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
