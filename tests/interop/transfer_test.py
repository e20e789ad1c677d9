"""Downloads, listings and uploads with curl, lftp and Python's ftplib against orvel-ftpd."""

import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import unittest

from ftpd import Daemon, isolate_client_home

BINARY = None
TIMEOUT = 60


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class TransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(BINARY)
        d = cls.daemon
        cls.home = os.path.join(d.files, "alice")
        os.makedirs(os.path.join(cls.home, "tree", "deeper"))
        code, _, err = d.user("add", "alice", "--home", cls.home, "--write", "--delete",
                              "--mkdir", password="s3cret")
        assert code == 0, err
        cls.blob = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(cls.home, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        with open(os.path.join(cls.home, "lines.txt"), "wb") as f:
            f.write(b"one\ntwo\r\nthree\n")
        for name, size in (("tree/a.txt", 10), ("tree/deeper/b.bin", 70000)):
            with open(os.path.join(cls.home, name), "wb") as f:
                f.write(os.urandom(size))
        d.start()
        cls.url = "ftp://127.0.0.1:%d" % d.port
        cls.work = os.path.join(d.folder, "client")
        os.makedirs(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def curl(self, *args):
        done = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-u", "alice:s3cret",
                               *args], capture_output=True, timeout=TIMEOUT + 10)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return done.stdout

    def lftp(self, script):
        done = subprocess.run(
            ["lftp", "-c", "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
             # lftp takes the drive-form directories this server shows ("C:/alice/") for
             # relative paths and walks them one CWD at a time from "C:"; a home given in the
             # server's own absolute form keeps it on paths the server understands.
             "set ftp:home /alice; "
             "set ftp:passive-mode on; open -u alice,s3cret -p %d 127.0.0.1; %s"
             % (self.daemon.port, script)],
            capture_output=True, timeout=TIMEOUT + 10, cwd=self.work)
        self.assertEqual(done.returncode, 0, done.stderr.decode() + done.stdout.decode())
        return done.stdout.decode()

    def ftp(self, passive=True):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.daemon.port, timeout=20)
        f.login("alice", "s3cret")
        f.set_pasv(passive)
        return f

    def test_curl_downloads_in_both_modes(self):
        for mode in (["--ftp-pasv"], ["--ftp-port", "127.0.0.1"]):
            self.assertEqual(self.curl(*mode, self.url + "/blob.bin"), self.blob, mode)
        self.assertEqual(self.curl(self.url + "/lines.txt"), b"one\ntwo\r\nthree\n")

    def test_curl_resumes_a_download(self):
        target = os.path.join(self.work, "partial.bin")
        with open(target, "wb") as f:
            f.write(self.blob[:1000000])
        self.curl("-C", "-", "-o", target, self.url + "/blob.bin")
        self.assertEqual(digest(target), hashlib.sha256(self.blob).hexdigest())

    def test_curl_uploads_and_appends(self):
        source = os.path.join(self.work, "up.bin")
        with open(source, "wb") as f:
            f.write(self.blob)
        for mode in (["--ftp-pasv"], ["--ftp-port", "127.0.0.1"]):
            self.curl(*mode, "-T", source, self.url + "/curl-up.bin")
            self.assertEqual(digest(os.path.join(self.home, "curl-up.bin")), digest(source))
        tail = os.path.join(self.work, "tail.bin")
        with open(tail, "wb") as f:
            f.write(b"appended bytes")
        self.curl("--append", "-T", tail, self.url + "/curl-up.bin")
        with open(os.path.join(self.home, "curl-up.bin"), "rb") as f:
            self.assertEqual(f.read(), self.blob + b"appended bytes")

    def test_curl_listings(self):
        names = self.curl("-l", self.url + "/").decode().splitlines()
        self.assertIn("blob.bin", names)
        self.assertIn("tree", names)
        listing = self.curl(self.url + "/tree/").decode()
        self.assertRegex(listing, r"-rw-rw-rw-   1 ftp      ftp           10 \w{3} \d\d .{5} a\.txt")
        self.assertRegex(listing, r"drwxrwxrwx   1 ftp      ftp            0 \w{3} \d\d .{5} deeper")

    def test_lftp_ls_get_put_reget(self):
        listing = self.lftp("ls")
        self.assertIn("blob.bin", listing)
        self.assertIn("lines.txt", self.lftp("cls"))
        self.lftp("get blob.bin -o lftp-blob.bin")
        self.assertEqual(digest(os.path.join(self.work, "lftp-blob.bin")),
                         hashlib.sha256(self.blob).hexdigest())
        with open(os.path.join(self.work, "lftp-part.bin"), "wb") as f:
            f.write(self.blob[:12345])
        self.lftp("get -c blob.bin -o lftp-part.bin")
        self.assertEqual(digest(os.path.join(self.work, "lftp-part.bin")),
                         hashlib.sha256(self.blob).hexdigest())
        self.lftp("put lftp-blob.bin -o lftp-put.bin")
        self.assertEqual(digest(os.path.join(self.home, "lftp-put.bin")),
                         hashlib.sha256(self.blob).hexdigest())

    def test_lftp_mirrors_a_tree_down(self):
        self.lftp("mirror tree mirrored-down")
        for name in ("a.txt", "deeper/b.bin"):
            self.assertEqual(digest(os.path.join(self.work, "mirrored-down", name)),
                             digest(os.path.join(self.home, "tree", name)), name)

    def test_ftplib_in_both_modes(self):
        for passive in (True, False):
            f = self.ftp(passive)
            got = io.BytesIO()
            self.assertEqual(f.retrbinary("RETR blob.bin", got.write), "226 File sent ok")
            self.assertEqual(got.getvalue(), self.blob)
            name = "py-%s.bin" % ("pasv" if passive else "port")
            self.assertEqual(f.storbinary("STOR " + name, io.BytesIO(self.blob)),
                             "226 File received ok")
            with open(os.path.join(self.home, name), "rb") as stored:
                self.assertEqual(stored.read(), self.blob)
            lines = []
            f.retrlines("LIST", lines.append)
            self.assertTrue(any(line.endswith(" blob.bin") for line in lines), lines)
            self.assertIn("blob.bin", f.nlst())
            f.quit()

    def test_ftplib_store_with_rest_writes_from_the_offset(self):
        with open(os.path.join(self.home, "rest.bin"), "wb") as f:
            f.write(b"x" * 300)
        f = self.ftp()
        f.storbinary("STOR rest.bin", io.BytesIO(b"y" * 50), rest=100)
        f.quit()
        with open(os.path.join(self.home, "rest.bin"), "rb") as stored:
            self.assertEqual(stored.read(), b"x" * 100 + b"y" * 50 + b"x" * 150)

    def test_empty_upload_creates_the_file(self):
        f = self.ftp()
        self.assertEqual(f.storbinary("STOR empty.bin", io.BytesIO(b"")), "226 File received ok")
        f.quit()
        self.assertEqual(os.path.getsize(os.path.join(self.home, "empty.bin")), 0)


if __name__ == "__main__":
    if not shutil.which("curl") or not shutil.which("lftp"):
        sys.exit("curl and lftp are needed: ./setup.sh installs them")
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
