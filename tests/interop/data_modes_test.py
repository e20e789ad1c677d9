"""curl against orvel-ftpd in every data-connection mode (EPSV, PASV, EPRT, PORT), with a
passive port range set, and ftplib's view of the extended replies."""

import ftplib
import os
import re
import shutil
import subprocess
import sys
import unittest

from ftpd import Daemon, isolate_client_home

BINARY = None
FIRST, LAST = 40000, 40100


class DataModesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(BINARY, "PassivePorts=%d-%d\n" % (FIRST, LAST))
        d = cls.daemon
        code, _, err = d.user("add", "alice", "--home", d.files, "--write", password="s3cret")
        assert code == 0, err
        cls.blob = os.urandom(2 * 1024 * 1024 + 5)
        with open(os.path.join(d.files, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        d.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def curl(self, *options, upload=None):
        command = ["curl", "-sS", "-v", "-u", "alice:s3cret", *options]
        url = "ftp://127.0.0.1:%d/" % self.daemon.port
        if upload:
            command += ["-T", "-", url + upload]
            done = subprocess.run(command, input=self.blob, capture_output=True, timeout=60)
        else:
            done = subprocess.run(command + [url + "blob.bin"], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-2000:])
        return done.stdout, done.stderr.decode()

    def test_every_mode_moves_the_bytes_both_ways(self):
        modes = (
            ([], "EPSV"),
            (["--disable-epsv"], "PASV"),
            (["-P", "127.0.0.1"], "EPRT"),
            (["-P", "127.0.0.1", "--disable-eprt"], "PORT"),
        )
        for options, command in modes:
            with self.subTest(command):
                got, log = self.curl(*options)
                self.assertIn("> " + command, log)
                self.assertEqual(got, self.blob)
                name = "up-%s.bin" % command
                self.curl(*options, upload=name)
                with open(os.path.join(self.daemon.files, name), "rb") as f:
                    self.assertEqual(f.read(), self.blob)
                for port in re.findall(r"< 229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\)",
                                       log):
                    self.assertTrue(FIRST <= int(port) <= LAST, port)

    def test_ftplib_passive_range_and_epsv_all(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.daemon.port, timeout=10)
        ftp.login("alice", "s3cret")
        host, port = ftp.makepasv()
        self.assertTrue(FIRST <= port <= LAST)
        reply = ftp.sendcmd("EPSV")
        self.assertTrue(reply.startswith("229 Entering Extended Passive Mode (|||"), reply)
        self.assertEqual(ftp.sendcmd("EPSV ALL"), "200 EPSV ALL command successful.")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.sendcmd("PASV")
        self.assertEqual(str(refused.exception), "501 Only EPSV is allowed after EPSV ALL.")
        ftp.quit()


if __name__ == "__main__":
    if not shutil.which("curl"):
        sys.exit("curl is needed: ./setup.sh installs it")
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
