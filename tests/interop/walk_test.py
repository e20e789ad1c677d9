"""Clients that walk directories (lftp, wget, rclone, curl, Python's ftplib) against orvel-ftpd,
once with the home shown as "/" (HomeAsRoot=1) and once in the default drive form. Every copy is
compared with its source by checksum and file mode."""

import ftplib
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

from ftpd import Daemon, isolate_client_home

BINARY = None
TIMEOUT = 120
UTF8_NAME = "gr\u00fc\u00dfe \u65e5\u672c.txt"


def make_tree(root):
    """The tree every client copies: a nested folder, an empty folder, a dot-file, names with
    blanks and a UTF-8 name. Modes are set, not left to the umask, so copies can be compared."""
    files = {
        "nested/deeper/f.txt": b"deep\n",
        ".hidden": b"dot-file\n",
        "with space.txt": b"blank in the name\n",
        "my folder/in it.txt": b"in a folder with a blank\n",
        UTF8_NAME: "utf-8 \u00e9\n".encode(),
        "big.bin": bytes(range(256)) * 600,
    }
    for folder in ("nested/deeper", "empty", "my folder"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for relative, data in files.items():
        with open(os.path.join(root, relative), "wb") as f:
            f.write(data)
    for folder, dirs, names in os.walk(root):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
        for name in names:
            os.chmod(os.path.join(folder, name), 0o644)
    os.chmod(root, 0o755)


def snapshot(root, leave_out=()):
    """Every entry below root: a folder's mode, a file's mode and SHA-256."""
    entries = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs:
            path = os.path.join(folder, name)
            entries[os.path.relpath(path, root) + "/"] = oct(os.stat(path).st_mode & 0o7777)
        for name in names:
            if name in leave_out:
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, root)] = (oct(os.stat(path).st_mode & 0o7777), digest)
    return entries


class WalkTests:
    """The cases every mode runs; a subclass names the mode."""

    HOME_AS_ROOT = None

    @classmethod
    def setUpClass(cls):
        # Copies get 0644 and 0755, as the source has, whatever the caller's umask is.
        cls.old_umask = os.umask(0o022)
        cls.daemon = Daemon(BINARY, "HomeAsRoot=%d\n" % cls.HOME_AS_ROOT)
        d = cls.daemon
        cls.home = d.add_account("alice", "s3cret", "--write", "--delete", "--mkdir")
        d.start()
        cls.work = os.path.join(d.folder, "client")
        os.makedirs(cls.work)
        cls.source = os.path.join(d.folder, "source")
        make_tree(cls.source)
        cls.expected = snapshot(cls.source)
        obscured = subprocess.run(["rclone", "obscure", "s3cret"], capture_output=True,
                                  check=True, timeout=30).stdout.decode().strip()
        cls.remote = (":ftp,host=127.0.0.1,port=%d,user=alice,pass=%s,force_list_hidden=true:"
                      % (d.port, obscured))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()
        os.umask(cls.old_umask)

    def on_server(self, name):
        """A folder of the home holding a copy of the source tree."""
        folder = os.path.join(self.home, name)
        shutil.copytree(self.source, os.path.join(folder, "src"), symlinks=False)
        return folder

    def local(self, name):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        return folder

    def run_client(self, args, cwd=None):
        done = subprocess.run(args, capture_output=True, timeout=TIMEOUT, cwd=cwd or self.work)
        self.assertEqual(done.returncode, 0,
                         "%s\n%s%s" % (args, done.stdout.decode(), done.stderr.decode()))
        return done.stdout

    def rclone(self, *args):
        return self.run_client(["rclone", "--config", os.path.join(self.work, "rclone.conf"),
                                "--low-level-retries", "1", "--retries", "1", *args])

    def test_wget_mirror(self):
        self.on_server("wget")
        out = self.local("wget-out")
        self.run_client(["wget", "-q", "-m", "-nH", "--tries=1", "--timeout=30",
                         "ftp://alice:s3cret@127.0.0.1:%d/wget/src/" % self.daemon.port], cwd=out)
        # wget -m keeps the listings it read, one ".listing" per folder.
        self.assertEqual(snapshot(os.path.join(out, "wget", "src"), leave_out=(".listing",)),
                         self.expected)

    def test_rclone_copy_and_sync_both_ways(self):
        folder = self.on_server("rclone")
        down = os.path.join(self.work, "rclone-down")
        self.rclone("copy", "--create-empty-src-dirs", self.remote + "rclone/src", down)
        self.assertEqual(snapshot(down), self.expected)

        up = os.path.join(folder, "up")
        self.rclone("copy", "--create-empty-src-dirs", self.source, self.remote + "rclone/up")
        self.assertEqual(snapshot(up), self.expected)

        # A changed local tree synced up: the server's copy follows, deletions included.
        changed = os.path.join(self.work, "rclone-changed")
        shutil.copytree(self.source, changed)
        os.remove(os.path.join(changed, "with space.txt"))
        shutil.rmtree(os.path.join(changed, "nested"))
        with open(os.path.join(changed, "new file.txt"), "wb") as f:
            f.write(b"new\n")
        os.chmod(os.path.join(changed, "new file.txt"), 0o644)
        self.rclone("sync", "--create-empty-src-dirs", changed, self.remote + "rclone/up")
        self.assertEqual(snapshot(up), snapshot(changed))

        # And a changed server tree synced down.
        os.remove(os.path.join(folder, "src", ".hidden"))
        shutil.rmtree(os.path.join(folder, "src", "my folder"))
        self.rclone("sync", "--create-empty-src-dirs", self.remote + "rclone/src", down)
        self.assertEqual(snapshot(down), snapshot(os.path.join(folder, "src")))

    def curl(self, url_path, *args):
        return self.run_client(["curl", "-sS", "--max-time", "60", "-u", "alice:s3cret", *args,
                                "ftp://127.0.0.1:%d/%s" % (self.daemon.port, url_path)])

    def test_curl_relative_urls(self):
        self.on_server("curl")
        self.assertEqual(self.curl("curl/src/with%20space.txt"), b"blank in the name\n")
        self.assertEqual(self.curl("curl/src/nested/deeper/f.txt"), b"deep\n")
        # The listing of an empty folder is empty, not a line that could be taken for a file.
        self.assertEqual(self.curl("curl/src/empty/"), b"")
        self.assertEqual(sorted(self.curl("curl/src/", "-l").decode().split()),
                         sorted([".hidden", "big.bin", "empty", "folder", "my", "nested",
                                 "space.txt", "with", "gr\u00fc\u00dfe", "\u65e5\u672c.txt"]))

    def ftp(self):
        f = ftplib.FTP()
        f.encoding = "utf-8"
        f.connect("127.0.0.1", self.daemon.port, timeout=30)
        f.login("alice", "s3cret")
        return f

    def test_ftplib_nlst_dir_and_folder_rename(self):
        folder = self.on_server("py")
        f = self.ftp()
        names = sorted(f.nlst("py/src"))
        self.assertEqual(names, sorted([".hidden", "big.bin", "empty", "my folder", "nested",
                                        "with space.txt", UTF8_NAME]))
        self.assertEqual(f.nlst("py/src/empty"), [])
        lines = []
        f.dir("py/src", lines.append)
        by_name = {line[54:]: line[:10] for line in lines}
        self.assertEqual(by_name, {"big.bin": "-rw-rw-rw-", "empty": "drwxrwxrwx",
                                   "my folder": "drwxrwxrwx", "nested": "drwxrwxrwx",
                                   "with space.txt": "-rw-rw-rw-", UTF8_NAME: "-rw-rw-rw-"})
        lines = []
        f.dir("-a", "py/src", lines.append)
        self.assertIn(".hidden", [line[54:] for line in lines])

        self.assertTrue(f.rename("py/src/nested", "py/src/renamed").startswith("250 "))
        # Into its own subfolder, onto an existing folder: refused, nothing moves.
        with self.assertRaises(ftplib.error_perm) as caught:
            f.rename("py/src/renamed", "py/src/renamed/deeper/inside")
        self.assertEqual(str(caught.exception), "500 Cannot RNTO.")
        with self.assertRaises(ftplib.error_perm) as caught:
            f.rename("py/src/renamed", "py/src/empty")
        self.assertTrue(str(caught.exception).startswith("553 "), str(caught.exception))
        # The home itself, and the folder holding it, cannot be renamed.
        for home in (".", ".."):
            with self.assertRaises(ftplib.error_perm) as caught:
                f.sendcmd("RNFR " + home)
            self.assertEqual(str(caught.exception), "500 Cannot RNFR.")
        f.quit()
        expected = {("renamed/" + k[len("nested/"):] if k.startswith("nested/") else k): v
                    for k, v in self.expected.items()}
        self.assertEqual(snapshot(os.path.join(folder, "src")), expected)


class HomeAsRootTest(WalkTests, unittest.TestCase):
    HOME_AS_ROOT = 1

    def lftp(self, script):
        return self.run_client(
            ["lftp", "-c", "set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; "
             "open -u alice,s3cret -p %d 127.0.0.1; %s" % (self.daemon.port, script)])

    # lftp and curl's "%2F" URLs think in POSIX paths: lftp reads the drive-form directory
    # "C:/alice/" as relative and walks from "C:", and "%2F" begins with "CWD /", the root of
    # drive C outside every home. Both work only with the home shown as "/".

    def test_lftp_cd_get_mirror_both_ways_mv_and_rm(self):
        folder = self.on_server("lftp")
        got = self.local("lftp-get")
        self.lftp('cd lftp/src/nested; get deeper/f.txt -o "%s/f.txt"; cd /lftp/src; '
                  'get "with space.txt" -o "%s/with space.txt"' % (got, got))
        self.assertEqual(snapshot(got), {"f.txt": self.expected["nested/deeper/f.txt"],
                                         "with space.txt": self.expected["with space.txt"]})

        # lftp walks with MLSD, which shows dot-files too. With LIST and its defaults lftp
        # lists without "-a", so dot-files stay behind, as on most servers; "ftp:list-options
        # -a" brings them.
        down = os.path.join(self.work, "lftp-down")
        self.lftp('mirror lftp/src "%s"' % down)
        self.assertEqual(snapshot(down), self.expected)
        down_list = os.path.join(self.work, "lftp-down-list")
        self.lftp('set ftp:use-mlsd off; mirror lftp/src "%s"' % down_list)
        self.assertEqual(snapshot(down_list),
                         {k: v for k, v in self.expected.items() if k != ".hidden"})
        down_all = os.path.join(self.work, "lftp-down-all")
        self.lftp('set ftp:use-mlsd off; set ftp:list-options -a; mirror lftp/src "%s"'
                  % down_all)
        self.assertEqual(snapshot(down_all), self.expected)

        self.lftp('mirror -R "%s" lftp/up' % self.source)
        self.assertEqual(snapshot(os.path.join(folder, "up")), self.expected)
        self.lftp("mv lftp/up lftp/moved")
        self.assertFalse(os.path.exists(os.path.join(folder, "up")))
        self.assertEqual(snapshot(os.path.join(folder, "moved")), self.expected)
        # A recursive delete must see the dot-file too, or the last RMD finds the folder full.
        self.lftp("set ftp:list-options -a; rm -r lftp/moved")
        self.assertFalse(os.path.exists(os.path.join(folder, "moved")))
        self.assertEqual(snapshot(os.path.join(folder, "src")), self.expected)

    def test_curl_absolute_urls(self):
        self.on_server("curl-abs")
        self.assertEqual(self.curl("%2Fcurl-abs/src/nested/deeper/f.txt"), b"deep\n")
        self.assertEqual(self.curl("%2Fcurl-abs/src/empty/"), b"")
        self.assertEqual(self.curl("%2Fcurl-abs/src/gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC.txt"),
                         "utf-8 \u00e9\n".encode())

    def test_paths_never_leave_the_home(self):
        outside = os.path.join(self.daemon.files, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"outside")
        f = self.ftp()
        self.assertEqual(f.pwd(), "/")
        for directory in ("/..", "../..", "/./../x/.."):
            f.cwd(directory)
            self.assertEqual(f.pwd(), "/")
        for command in ("CWD C:/", "CWD /C:/alice"):
            with self.assertRaises(ftplib.error_perm) as caught:
                f.sendcmd(command)
            self.assertEqual(str(caught.exception),
                             "501 CWD failed. Invalid directory name syntax")
        for name in ("/C:/outside.txt", "d:y", "../outside.txt"):
            with self.assertRaises(ftplib.error_perm):
                f.retrbinary("RETR " + name, lambda data: None)
        self.assertEqual(f.sendcmd("NOOP"), "200 Ok. Parameter was ''.")
        f.quit()
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"outside")


class DriveFormTest(WalkTests, unittest.TestCase):
    HOME_AS_ROOT = 0


if __name__ == "__main__":
    missing = [tool for tool in ("curl", "lftp", "wget", "rclone") if not shutil.which(tool)]
    if missing:
        sys.exit("%s needed: ./setup.sh installs them" % ", ".join(missing))
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
