"""IPv6 with real clients against orvel-ftpd over loopback ::1: Python's ftplib logs in, PASV and
PORT are refused on IPv6, the events list shows the IPv6 address, RefusedPeerAddress=::1 turns
away the IPv6 client only, ListenIPv6=0 listens on IPv4 alone, and curl lists ftp://[::1]:PORT/
once the server offers EPSV (and with -P ::1 once it offers EPRT)."""

import ftplib
import io
import os
import shutil
import socket
import subprocess
import sys
import unittest

from ftpd import Daemon, isolate_client_home, raw_session

BINARY = None
TIMEOUT = 60
# Exit code that CTest reads as "skipped".
SKIPPED = 77


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


def new_daemon(settings=""):
    d = Daemon(BINARY, settings)
    home = os.path.join(d.files, "alice")
    os.makedirs(home)
    with open(os.path.join(home, "hello.txt"), "wb") as f:
        f.write(b"hello over IPv6\n")
    code, _, err = d.user("add", "alice", "--home", home, "--write", password="s3cret")
    assert code == 0, err
    d.start()
    return d


class IPv6Tests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = new_daemon()
        cls.work = os.path.join(cls.daemon.folder, "client")
        os.makedirs(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def ftp(self, host):
        f = ftplib.FTP()
        f.connect(host, self.daemon.port, timeout=30)
        f.login("alice", "s3cret")
        return f

    def features(self):
        f = self.ftp("127.0.0.1")
        lines = f.sendcmd("FEAT").splitlines()
        f.quit()
        return {line.strip().split(" ")[0] for line in lines[1:-1]}

    def curl(self, *args):
        done = subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(TIMEOUT),
                               "--user", "alice:s3cret", *args],
                              capture_output=True, timeout=TIMEOUT + 10, cwd=self.work)
        self.assertEqual(done.returncode, 0, "%s\n%s" % (args, done.stderr.decode()))
        return done.stdout

    def test_ftplib_logs_in_over_ipv6_like_over_ipv4(self):
        v6 = self.ftp("::1")
        v4 = self.ftp("127.0.0.1")
        self.assertEqual(v6.pwd(), v4.pwd())
        self.assertEqual(v6.sendcmd("TYPE I"), "200 Type set to I.")
        self.assertEqual(v6.size("hello.txt"), 16)
        v6.quit()
        v4.quit()
        self.assertTrue(self.daemon.wait_for_line("! ::1 connected"))
        self.assertTrue(self.daemon.wait_for_line('! ::1 User "alice" is authenticated'))
        self.assertTrue(self.daemon.wait_for_line("< ::1 PWD "))
        self.assertTrue(self.daemon.wait_for_line("! ::1 disconnected"))

    def test_pasv_and_port_are_refused_on_ipv6_and_the_session_goes_on(self):
        replies = raw_session(self.daemon.port, [
            b"PASV", b"USER alice", b"PASS s3cret", b"PASV", b"PORT 127,0,0,1,4,1", b"NOOP",
            b"QUIT"], host="::1")
        self.assertEqual(replies, [
            b"220 Orvel FTP Server ready", b"530 Please login with USER and PASS.",
            b"331 Password required for alice.", b"230 User alice logged in.",
            b"522 Use EPSV or EPRT on IPv6.", b"522 Use EPSV or EPRT on IPv6.",
            b"200 Ok. Parameter was ''.", b"221 Goodbye."])

    def test_curl_lists_over_ipv6_with_epsv(self):
        self.assertIn("EPSV", self.features())
        listing = self.curl("ftp://[::1]:%d/" % self.daemon.port)
        self.assertIn(b"hello.txt", listing)
        self.assertEqual(self.curl("ftp://[::1]:%d/hello.txt" % self.daemon.port),
                         b"hello over IPv6\n")

    def test_curl_lists_over_ipv6_with_eprt(self):
        self.assertIn("EPRT", self.features())
        listing = self.curl("-P", "::1", "ftp://[::1]:%d/" % self.daemon.port)
        self.assertIn(b"hello.txt", listing)

    def test_ftplib_lists_with_mlsd_and_transfers_both_ways_in_both_modes(self):
        # ftplib speaks EPSV in passive and EPRT in active mode on an IPv6 connection.
        payload = os.urandom(300000)
        for passive in (True, False):
            with self.subTest(passive=passive):
                f = self.ftp("::1")
                f.set_pasv(passive)
                name = "up-%s.bin" % ("epsv" if passive else "eprt")
                f.storbinary("STOR " + name, io.BytesIO(payload))
                got = io.BytesIO()
                f.retrbinary("RETR " + name, got.write)
                self.assertEqual(got.getvalue(), payload)
                facts = dict(f.mlsd())
                self.assertEqual(facts[name]["type"], "file")
                self.assertEqual(int(facts[name]["size"]), len(payload))
                f.quit()
        self.assertTrue(self.daemon.wait_for_line("< ::1 EPSV "))
        self.assertTrue(any(line.startswith("< ::1 EPRT |2|::1|")
                            for line in self.daemon.events()))


class IPv6SettingsTests(unittest.TestCase):
    def daemon(self, settings):
        d = new_daemon(settings)
        self.addCleanup(d.cleanup)
        return d

    def test_refused_peer_address_of_ipv6_refuses_only_the_ipv6_client(self):
        d = self.daemon("RefusedPeerAddress=::1\n")
        with socket.create_connection(("::1", d.port), timeout=5) as s:
            self.assertEqual(s.makefile("rb").read(), b"421 Connection not allowed.\r\n")
        f = ftplib.FTP()
        f.connect("127.0.0.1", d.port, timeout=30)
        f.login("alice", "s3cret")
        f.quit()
        self.assertTrue(d.wait_for_line("! ::1 disconnected"))
        self.assertTrue(d.wait_for_line("! 127.0.0.1 disconnected"))
        self.assertNotIn("! ::1 connected", d.events())
        self.assertIn("! 127.0.0.1 connected", d.events())

    def test_listen_ipv6_off_listens_on_ipv4_only(self):
        d = self.daemon("ListenIPv6=0\n")
        self.assertTrue(refused("::1", d.port))
        self.assertEqual(raw_session(d.port, [b"QUIT"]),
                         [b"220 Orvel FTP Server ready", b"221 Goodbye."])
        self.assertFalse([line for line in d.events() if "IPv6" in line])


if __name__ == "__main__":
    if not shutil.which("curl"):
        sys.exit("curl needed: ./setup.sh installs it")
    if not has_ipv6_loopback():
        print("skipped: this machine has no IPv6 loopback address ::1")
        sys.exit(SKIPPED)
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
