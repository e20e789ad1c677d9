"""orvel-ftpd with few descriptors: a thousand connections that never speak are all answered and
closed, every descriptor comes back, and the server keeps accepting meanwhile."""

import os
import resource
import selectors
import socket
import sys
import time
import unittest

from ftpd import Daemon, sanitized

BINARY = None
# Far below the thousand connections, so the server runs out of descriptors.
DESCRIPTORS = 128
CONNECTIONS = 1000
LOGIN_TIMEOUT = 2
TOO_MANY = b"421 Too many connections; try again later.\r\n"
TIMED_OUT = b"421 Log-in timed out.\r\n"


class LimitedDaemon(Daemon):
    """The daemon with soft and hard limits on open descriptors both lowered, so its start-up
    cannot raise them."""

    def start(self, wait=True):
        def lower_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))

        super().start(wait, preexec_fn=lower_limit)

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def settled_descriptors(self, timeout=5):
        """The count once two readings a moment apart agree."""
        last = self.descriptors()
        deadline = time.time() + timeout
        while time.time() < deadline:
            time.sleep(0.3)
            now = self.descriptors()
            if now == last:
                break
            last = now
        return last


def first_line(port, timeout=10):
    """The first line the server sends to a new connection, or None when it stays silent."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
        return data or None


class DescriptorTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < CONNECTIONS + 100:
            self.skipTest("this process may not open %d sockets" % CONNECTIONS)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.daemon = LimitedDaemon(BINARY, "LoginTimeout=%d\n" % LOGIN_TIMEOUT)
        self.daemon.start()
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.daemon.cleanup()

    def test_silent_connections_are_all_answered_closed_and_given_back(self):
        d = self.daemon
        if sanitized(d.process.pid):
            self.skipTest("the sanitizer runtime opens descriptors of its own and slows every "
                          "accept, so a lowered descriptor limit tests it, not the server")
        self.assertEqual(first_line(d.port), b"220 Orvel FTP Server ready\r\n")
        # Counted once the server has seen that first connection go.
        before = d.settled_descriptors()

        selector = selectors.DefaultSelector()
        received = {}
        for _ in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            s.setblocking(False)
            self.sockets.append(s)
            received[s] = b""
            selector.register(s, selectors.EVENT_READ)

        # Every new connection is answered while the flood is on, one way or the other.
        probes = []
        open_left = set(self.sockets)
        deadline = time.time() + 60
        next_probe = time.time()
        while open_left and time.time() < deadline:
            if time.time() >= next_probe:
                probes.append(first_line(d.port))
                next_probe = time.time() + 0.5
            for key, _ in selector.select(timeout=0.1):
                s = key.fileobj
                try:
                    chunk = s.recv(4096)
                except (ConnectionResetError, BlockingIOError):
                    chunk = b""
                if chunk:
                    received[s] += chunk
                else:
                    selector.unregister(s)
                    open_left.discard(s)
        selector.close()
        self.assertEqual(len(open_left), 0, "connections still open after every time-out")

        refused = sum(1 for data in received.values() if data == TOO_MANY)
        timed_out = sum(1 for data in received.values()
                        if data == b"220 Orvel FTP Server ready\r\n" + TIMED_OUT)
        self.assertEqual(refused + timed_out, CONNECTIONS,
                         sorted(set(received.values()) - {TOO_MANY}))
        self.assertGreater(refused, 0)
        self.assertGreater(timed_out, 0)
        self.assertTrue(probes)
        for line in probes:
            self.assertIn(line, (b"220 Orvel FTP Server ready\r\n", TOO_MANY))

        deadline = time.time() + 10
        while d.descriptors() != before and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(d.descriptors(), before)
        self.assertEqual(first_line(d.port), b"220 Orvel FTP Server ready\r\n")
        self.assertEqual(d.process.poll(), None)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
