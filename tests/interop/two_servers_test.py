"""Two orvel-ftpd processes sharing one settings folder and one drive folder, as machines behind
a load balancer do: an account change holds on both at once, and a file uploaded through one is
downloaded byte-exact through the other."""

import ftplib
import io
import os
import shutil
import sys
import unittest

from ftpd import Daemon

BINARY = None


def sharing(first):
    """A second daemon on its own port with the first one's settings folder and drive folder."""
    second = Daemon(first.binary)
    shutil.rmtree(second.folder)
    second.folder, second.files, second.settings = first.folder, first.files, first.settings
    return second


class TwoServersTest(unittest.TestCase):
    def setUp(self):
        self.first = Daemon(BINARY)
        self.second = sharing(self.first)
        # Clean-ups run last first: both servers stop before the shared folders go.
        self.addCleanup(self.first.cleanup)
        self.addCleanup(self.second.cleanup)
        self.addCleanup(self.first.stop)
        self.home = os.path.join(self.first.files, "alice")
        os.makedirs(self.home)
        self.first.start()
        self.second.start()
        self.assertNotEqual(self.first.port, self.second.port)

    def log_in(self, daemon, password="s3cret"):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", daemon.port, timeout=20)
        self.addCleanup(ftp.close)
        ftp.login("alice", password)
        return ftp

    def refused(self, daemon, password):
        with self.assertRaises(ftplib.error_perm) as refusal:
            self.log_in(daemon, password)
        return str(refusal.exception)

    def test_account_changes_hold_on_both_servers_at_once(self):
        # Both servers were running before the account existed.
        self.assertEqual(self.refused(self.second, "s3cret"), "530 Login incorrect.")
        code, _, err = self.first.user("add", "alice", "--home", self.home, "--write",
                                       password="s3cret")
        self.assertEqual(code, 0, err)
        for daemon in (self.first, self.second):
            self.assertEqual(self.log_in(daemon).pwd(), "C:/alice/", daemon.port)

        code, _, err = self.first.user("passwd", "alice", password="n3w pass")
        self.assertEqual(code, 0, err)
        for daemon in (self.second, self.first):
            self.assertEqual(self.refused(daemon, "s3cret"), "530 Login incorrect.")
            self.log_in(daemon, "n3w pass").quit()

        self.assertEqual(self.second.user("remove", "alice")[0], 0)
        for daemon in (self.first, self.second):
            self.assertEqual(self.refused(daemon, "n3w pass"), "530 Login incorrect.")

    def test_upload_through_one_downloads_byte_exact_through_the_other(self):
        code, _, err = self.first.user("add", "alice", "--home", self.home, "--write",
                                       password="s3cret")
        self.assertEqual(code, 0, err)
        # Every byte value, line ends of both kinds and a size that fills no buffer evenly.
        payload = bytes(range(256)) * 4099 + b"\r\n\n\r" + os.urandom(70001)
        for upload, download, mode in ((self.first, self.second, True),
                                       (self.second, self.first, False)):
            name = "through-%d.bin" % upload.port
            sender = self.log_in(upload)
            sender.set_pasv(mode)
            self.assertTrue(sender.storbinary("STOR " + name, io.BytesIO(payload))
                            .startswith("226 "))
            sender.quit()
            receiver = self.log_in(download)
            receiver.set_pasv(mode)
            received = bytearray()
            receiver.retrbinary("RETR " + name, received.extend)
            receiver.quit()
            self.assertEqual(len(received), len(payload), name)
            self.assertTrue(bytes(received) == payload, name)

    def test_both_servers_stop_cleanly_and_keep_the_shared_file(self):
        code, _, err = self.first.user("add", "alice", "--home", self.home, password="s3cret")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.second.stop(), 0)
        self.assertEqual(self.first.stop(), 0)
        # Both close steps wrote the shared file; neither lost the account.
        self.assertIn("alice", self.first.user("list")[1])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
