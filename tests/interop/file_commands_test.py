"""Deleting, renaming, creating and removing with curl, lftp and Python's ftplib against orvel-ftpd."""

import calendar
import ftplib
import os
import shutil
import subprocess
import sys
import time
import unittest

from ftpd import Daemon, isolate_client_home

BINARY = None
TIMEOUT = 60


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tree(root):
    """Every entry below root: directories end in '/', files carry their bytes."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            entries[os.path.relpath(os.path.join(folder, name), root) + "/"] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                entries[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return entries


class FileCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A zone with daylight saving time, so that MDTM shows it uses each file's own offset.
        cls.old_tz = os.environ.get("TZ")
        os.environ["TZ"] = "Europe/Berlin"
        time.tzset()
        cls.daemon = Daemon(BINARY)
        d = cls.daemon
        cls.home = os.path.join(d.files, "alice")
        os.makedirs(cls.home)
        code, _, err = d.user("add", "alice", "--home", cls.home, "--write", "--delete",
                              "--mkdir", password="s3cret")
        assert code == 0, err
        d.start()
        cls.url = "ftp://127.0.0.1:%d" % d.port
        cls.work = os.path.join(d.folder, "client")
        os.makedirs(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()
        if cls.old_tz is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = cls.old_tz
        time.tzset()

    def fresh(self, name, files):
        """A folder of the home for one test, holding the given files (bytes) and folders (None)."""
        folder = os.path.join(self.home, name)
        for relative, data in files.items():
            if data is None:
                os.makedirs(os.path.join(folder, relative), exist_ok=True)
            else:
                write(os.path.join(folder, relative), data)
        return folder

    def curl(self, *args, check=True):
        done = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-u", "alice:s3cret",
                               *args], capture_output=True, timeout=TIMEOUT + 10)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr.decode())
        return done

    def lftp(self, script, check=True):
        done = subprocess.run(
            ["lftp", "-c", "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
             # lftp walks relative drive-form directories ("C:/alice/") one CWD at a time from
             # "C:"; the home in the server's absolute form keeps it on paths the server knows.
             "set ftp:home /alice; "
             "set ftp:passive-mode on; open -u alice,s3cret -p %d 127.0.0.1; %s"
             % (self.daemon.port, script)],
            capture_output=True, timeout=TIMEOUT + 10, cwd=self.work)
        if not check:
            return done
        self.assertEqual(done.returncode, 0, done.stderr.decode() + done.stdout.decode())
        return done.stdout.decode()

    def ftp(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.daemon.port, timeout=20)
        f.login("alice", "s3cret")
        return f

    def test_curl_quote_commands(self):
        folder = self.fresh("curl", {"gone.txt": b"gone", "old.txt": b"old", "keep.txt": b"keep",
                                     "empty": None})
        self.curl("-Q", "DELE curl/gone.txt", "-Q", "RNFR curl/old.txt", "-Q", "RNTO curl/new.txt",
                  "-Q", "MKD curl/made", "-Q", "RMD curl/empty", self.url + "/")
        self.assertEqual(tree(folder), {"new.txt": b"old", "keep.txt": b"keep", "made/": None})
        # A refused quote command stops curl with its reply, and changes nothing.
        for command, reply in (("DELE curl/none.txt", "550"), ("RMD curl/made/x", "550"),
                               ("RNFR curl/none.txt", "550"), ("MKD curl/made", "550")):
            done = self.curl("-Q", command, self.url + "/", check=False)
            self.assertEqual(done.returncode, 21, command)
            self.assertIn("QUOT command failed with " + reply, done.stderr.decode(), command)
        done = self.curl("-Q", "RNFR curl/new.txt", "-Q", "RNTO curl/keep.txt", self.url + "/",
                         check=False)
        self.assertIn("QUOT command failed with 553", done.stderr.decode())
        self.assertEqual(tree(folder), {"new.txt": b"old", "keep.txt": b"keep", "made/": None})

    def test_lftp_rm_mv_mkdir_rmdir(self):
        folder = self.fresh("lftp", {"a.txt": b"aaa", "b.txt": b"bbb", "old": None})
        self.lftp("cd lftp; mkdir made; mv a.txt made/a2.txt; mv b.txt renamed.txt; "
                  "rm renamed.txt; rmdir old")
        self.assertEqual(tree(folder), {"made/": None, "made/a2.txt": b"aaa"})
        # rmdir of a directory that holds a file fails and leaves it.
        done = self.lftp("cd lftp; rmdir made", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("550 'C:\\alice\\lftp\\made': can't remove directory.",
                      done.stderr.decode())
        self.assertEqual(tree(folder), {"made/": None, "made/a2.txt": b"aaa"})

    def test_lftp_lists_a_tree(self):
        self.fresh("listed", {"top.txt": b"12345", "sub/inner.bin": b"x" * 70, "sub/deeper": None})
        listing = self.lftp("ls listed/")
        self.assertRegex(listing, r"-rw-rw-rw-   1 ftp      ftp            5 \w{3} \d\d .{5} top\.txt")
        self.assertRegex(listing, r"drwxrwxrwx   1 ftp      ftp            0 \w{3} \d\d .{5} sub")
        # LIST's columns, as lftp reads them when it does not use MLSD.
        found = self.lftp("set ftp:use-mlsd off; find -l listed")
        for line in (r"-rw-rw-rw-  ftp/ftp\s+5 [-\d]{10} [:\d]{8} listed/top\.txt",
                     r"-rw-rw-rw-  ftp/ftp\s+70 [-\d]{10} [:\d]{8} listed/sub/inner\.bin",
                     r"drwxrwxrwx  ftp/ftp\s+0 [-\d]{10} [:\d]{8} listed/sub/deeper/"):
            self.assertRegex(found, line)
        # Over MLSD the same entries and sizes.
        found = self.lftp("find -l listed")
        for line in (r"\s5 [-\d]{10} [:\d]{8} listed/top\.txt",
                     r"\s70 [-\d]{10} [:\d]{8} listed/sub/inner\.bin", r" listed/sub/deeper/"):
            self.assertRegex(found, line)
        # "-l" is an option word, not a name: lftp's "ls -l" lists the directory.
        self.assertRegex(self.lftp("cd listed; ls -l"), r"(?m) top\.txt$")

    def test_lftp_mirror_delete_down(self):
        self.fresh("source", {"a.txt": b"a", "sub/b.txt": b"bb", "sub/deep/c.txt": b"ccc"})
        local = os.path.join(self.work, "down")
        write(os.path.join(local, "stale.txt"), b"stale")
        write(os.path.join(local, "sub", "stale.bin"), b"stale")
        os.makedirs(os.path.join(local, "stale-dir"))
        self.lftp("mirror --delete source down")
        self.assertEqual(tree(local), {"a.txt": b"a", "sub/": None, "sub/b.txt": b"bb",
                                       "sub/deep/": None, "sub/deep/c.txt": b"ccc"})

    def test_lftp_mirror_delete_up(self):
        remote = self.fresh("target", {"keep.txt": b"old", "stale.txt": b"stale",
                                       "stale-dir/x.txt": b"x", "stale-dir/inner/y.txt": b"y",
                                       "sub/stale.bin": b"s"})
        local = os.path.join(self.work, "up")
        write(os.path.join(local, "keep.txt"), b"new bytes")
        write(os.path.join(local, "sub", "fresh.txt"), b"fresh")
        self.lftp("mirror -R --delete up target")
        self.assertEqual(tree(remote), {"keep.txt": b"new bytes", "sub/": None,
                                        "sub/fresh.txt": b"fresh"})

    def test_lftp_mirror_up_deletes_down_to_empty_directories(self):
        # An empty directory lists nothing, so lftp finds nothing in it to take for a file.
        remote = self.fresh("target2", {"keep.txt": b"keep", "stale-dir/inner": None,
                                        "empty": None})
        local = os.path.join(self.work, "up2")
        write(os.path.join(local, "keep.txt"), b"keep")
        write(os.path.join(local, "added", "a.txt"), b"added")
        os.makedirs(os.path.join(local, "empty"))
        self.lftp("mirror -R --delete up2 target2")
        self.assertEqual(tree(remote), {"keep.txt": b"keep", "empty/": None, "added/": None,
                                        "added/a.txt": b"added"})

    def test_ftplib_file_commands(self):
        folder = self.fresh("py", {"a.txt": b"x" * 5000, ".hidden": b"hidden!", "dir": None})
        stamp = calendar.timegm((2021, 7, 15, 10, 30, 45))
        os.utime(os.path.join(folder, "a.txt"), ns=(stamp * 10**9, stamp * 10**9 + 123000000))
        winter = calendar.timegm((2021, 1, 15, 10, 30, 45))
        os.utime(os.path.join(folder, ".hidden"), (winter, winter))
        f = self.ftp()
        self.assertEqual(f.size("py/a.txt"), 5000)
        self.assertEqual(f.size("py/.hidden"), 7)
        self.assertEqual(f.sendcmd("MDTM py/a.txt"), "213 20210715103045.123")
        self.assertEqual(f.sendcmd("MDTM py/.hidden"), "213 20210115103045.000")
        # The reply quotes the path with single quotes, so ftplib finds no name in it.
        self.assertEqual(f.mkd("py/made"), "")
        self.assertTrue(os.path.isdir(os.path.join(folder, "made")))
        self.assertEqual(f.rename("py/a.txt", "py/made/b.txt"),
                         "250 File 'C:\\alice\\py\\a.txt' renamed to 'C:\\alice\\py\\made\\b.txt'.")
        self.assertEqual(f.delete("py/made/b.txt"), "250 File 'C:\\alice\\py\\made\\b.txt' deleted.")
        self.assertEqual(f.rmd("py/made"), "250 'C:\\alice\\py\\made': directory removed.")
        for call, reply in (
                (lambda: f.size("py/dir"), "550 Command failed: File not found."),
                (lambda: f.delete("py/none"), "550 'C:\\alice\\py\\none': no such file or directory."),
                (lambda: f.rename("py/none", "py/x"),
                 "550 'C:\\alice\\py\\none': no such file or directory."),
                (lambda: f.rename("py/.hidden", "py/dir"),
                 "553 'C:\\alice\\py\\dir': file already exists."),
                (lambda: f.rmd("py/none"), "550 'C:\\alice\\py\\none': no such directory."),
                (lambda: f.sendcmd("MDTM py/dir"), "550 'C:\\alice\\py\\dir': no such file or directory."),
                (lambda: f.delete("py/.h*"), "450 File 'C:\\alice\\py\\.h*' can't be deleted."),
        ):
            with self.assertRaises(ftplib.Error) as caught:
                call()
            self.assertEqual(str(caught.exception), reply)
        # MLSD of a file is refused and the session goes on.
        with self.assertRaises(ftplib.error_perm) as caught:
            list(f.mlsd("py/.hidden"))
        self.assertEqual(str(caught.exception), "501 'py/.hidden' is not a directory.")
        self.assertEqual(f.pwd(), "C:/alice/")
        self.assertEqual(sorted(f.nlst("py/")), [".hidden", "dir"])
        f.quit()
        self.assertEqual(tree(folder), {".hidden": b"hidden!", "dir/": None})


if __name__ == "__main__":
    if not shutil.which("curl") or not shutil.which("lftp"):
        sys.exit("curl and lftp are needed: ./setup.sh installs them")
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
