"""The modern protocol surface with real clients against orvel-ftpd: machine listings (Python's
ftplib mlsd(), lftp mirror keeping exact times, rclone sync both ways over MLSD), lftp mirror -R
with its default permission handling (SITE CHMOD), and the bad input of MLST, MLSD, OPTS MLST,
SITE CHMOD and HELP, each answered while the connection keeps serving."""

import calendar
import ftplib
import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest

from ftpd import Daemon, isolate_client_home, raw_session

BINARY = None
TIMEOUT = 120
# Whole seconds that LIST could not show: an odd second, in an earlier year.
SOURCE_TIME = calendar.timegm((2019, 2, 3, 4, 5, 7))


def make_tree(root):
    """A small tree with modes that no umask gives, so a copy with the same modes proves they
    were set, and times on an odd second."""
    files = {"run.sh": (b"#!/bin/sh\n", 0o750), "private.txt": (b"mine\n", 0o600),
             "plain.txt": (b"plain\n", 0o644), ".hidden": (b"dot\n", 0o640),
             "sub/deeper/f.bin": (bytes(range(256)) * 300, 0o604)}
    os.makedirs(os.path.join(root, "sub", "deeper"))
    os.makedirs(os.path.join(root, "empty"))
    for relative, (data, mode) in files.items():
        path = os.path.join(root, relative)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    os.chmod(os.path.join(root, "sub"), 0o750)
    for folder, dirs, names in os.walk(root, topdown=False):
        for name in dirs + names:
            os.utime(os.path.join(folder, name), (SOURCE_TIME, SOURCE_TIME))


def snapshot(root, modes=True, times=False):
    """Every entry below root: its kind, and for a file its SHA-256; modes and times on demand."""
    entries = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(folder, name)
            status = os.stat(path)
            key = os.path.relpath(path, root) + ("/" if name in dirs else "")
            value = []
            if name not in dirs:
                with open(path, "rb") as f:
                    value.append(hashlib.sha256(f.read()).hexdigest())
            if modes:
                value.append(oct(status.st_mode & 0o7777))
            if times and name not in dirs:
                value.append(int(status.st_mtime))
            entries[key] = tuple(value)
    return entries


class ProtocolTests:
    """The cases both views of paths run; a subclass names the view."""

    HOME_AS_ROOT = None

    @classmethod
    def setUpClass(cls):
        cls.old_umask = os.umask(0o022)
        cls.daemon = Daemon(BINARY, "HomeAsRoot=%d\n" % cls.HOME_AS_ROOT)
        d = cls.daemon
        cls.home = d.add_account("alice", "s3cret", "--write", "--delete", "--mkdir")
        cls.reader_home = d.add_account("reader", "r3ad")
        d.start()
        cls.work = os.path.join(d.folder, "client")
        os.makedirs(cls.work)
        cls.source = os.path.join(d.folder, "source")
        make_tree(cls.source)
        # The view's name for a folder of the home.
        cls.prefix = "/" if cls.HOME_AS_ROOT else ""

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()
        os.umask(cls.old_umask)

    def on_server(self, name):
        folder = os.path.join(self.home, name)
        shutil.copytree(self.source, os.path.join(folder, "src"), symlinks=False)
        return folder

    def run_client(self, args, cwd=None):
        done = subprocess.run(args, capture_output=True, timeout=TIMEOUT, cwd=cwd or self.work)
        self.assertEqual(done.returncode, 0,
                         "%s\n%s%s" % (args, done.stdout.decode(), done.stderr.decode()))
        return done.stdout

    def ftp(self, user="alice", password="s3cret"):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.daemon.port, timeout=30)
        f.login(user, password)
        return f

    def commands_sent(self, keyword):
        return [line for line in self.daemon.events() if (" %s " % keyword) in line
                and line.startswith("< ")]

    def test_ftplib_mlsd_shows_every_entry_with_exact_facts(self):
        self.on_server("py")
        f = self.ftp()
        self.assertIn(" MLST type*;size*;modify*;perm*;", f.sendcmd("FEAT").splitlines())
        entries = dict(f.mlsd(self.prefix + "py/src"))
        self.assertEqual(sorted(entries),
                         sorted([".hidden", "empty", "plain.txt", "private.txt", "run.sh", "sub"]))
        self.assertEqual(entries["sub"], {"type": "dir", "modify": "20190203040507",
                                          "perm": "elcfmdp"})
        self.assertEqual(entries["plain.txt"], {"type": "file", "size": "6",
                                                "modify": "20190203040507", "perm": "rwafd"})
        deeper = dict(f.mlsd(self.prefix + "py/src/sub/deeper", facts=["size"]))
        self.assertEqual(deeper, {"f.bin": {"size": str(256 * 300)}})
        f.sendcmd("OPTS MLST type;size;modify;perm;")
        # MLST names one entry, in the view's own form.
        lines = f.sendcmd("MLST %spy/src/run.sh" % self.prefix).splitlines()
        self.assertEqual(lines[0], "250-Listing %spy/src/run.sh" % self.prefix)
        self.assertTrue(lines[1].startswith(" type=file;size=10;modify=20190203040507;"), lines)
        self.assertTrue(lines[1].endswith("py/src/run.sh"), lines)
        self.assertEqual(lines[2], "250 End")
        f.quit()

        # Without Write or Delete the perm fact says so.
        r = self.ftp("reader", "r3ad")
        with open(os.path.join(self.reader_home, "r.txt"), "wb") as out:
            out.write(b"r")
        self.assertEqual(dict(r.mlsd(self.prefix))["r.txt"]["perm"], "r")
        r.quit()

    def test_bad_input_gets_its_reply_and_the_session_goes_on(self):
        folder = self.on_server("bad")
        outside = os.path.join(self.daemon.files, "outside.txt")
        with open(outside, "wb") as out:
            out.write(b"outside")
        os.chmod(outside, 0o644)
        p = self.prefix
        outside_name = "/../outside.txt" if self.HOME_AS_ROOT else "C:/outside.txt"
        outside_reply = ("550 '/../outside.txt': no such file or directory." if self.HOME_AS_ROOT
                         else "451 Failed: Permission denied.")
        cases = [
            ("MLST %sbad/src/*" % p, "550 '%sbad/src/*': no such file or directory." % p),
            ("MLST %sbad/nosuch" % p, "550 '%sbad/nosuch': no such file or directory." % p),
            ("MLST " + outside_name, outside_reply),
            ("MLSD %sbad/src/plain.txt" % p, "501 '%sbad/src/plain.txt' is not a directory." % p),
            ("OPTS MLST size;colour;", "200 MLST OPTS size;"),
            ("OPTS MLST", "200 MLST OPTS "),
            ("OPTS MLST type;size;modify;perm;", "200 MLST OPTS type;size;modify;perm;"),
            ("SITE CHMOD 7777 %sbad/src/plain.txt" % p, "501 Invalid SITE CHMOD mode."),
            ("SITE CHMOD -1 %sbad/src/plain.txt" % p, "501 Invalid SITE CHMOD mode."),
            ("SITE CHMOD 0x1ff %sbad/src/plain.txt" % p, "501 Invalid SITE CHMOD mode."),
            ("SITE CHMOD 600", "501 Invalid SITE CHMOD mode."),
            ("SITE CHMOD 600 %sbad/nosuch" % p, "550 '%sbad/nosuch': no such file or directory."
             % p),
            ("SITE CHMOD 600 " + outside_name,
             "550 '/../outside.txt': no such file or directory." if self.HOME_AS_ROOT
             else "501 Permission Denied"),
            ("SITE EXEC ls", "500 'SITE EXEC': command not understood."),
            ("NOOP", "200 Ok. Parameter was ''."),
            # Last: only the first line of each reply is read here.
            ("HELP SITE", "214-The following commands are recognized:"),
        ]
        lines = [b"USER alice", b"PASS s3cret"] + [c.encode() for c, _ in cases]
        replies = [r.decode() for r in raw_session(self.daemon.port, lines)]
        self.assertEqual(replies[2], "230 User alice logged in.")
        for (command, reply), got in zip(cases, replies[3:]):
            self.assertEqual(got, reply, command)
        self.assertEqual(snapshot(os.path.join(folder, "src")), snapshot(self.source))
        self.assertEqual(os.stat(outside).st_mode & 0o777, 0o644)

        # Without the Write right SITE CHMOD changes nothing.
        with open(os.path.join(self.reader_home, "keep.txt"), "wb") as out:
            out.write(b"k")
        os.chmod(os.path.join(self.reader_home, "keep.txt"), 0o644)
        r = self.ftp("reader", "r3ad")
        with self.assertRaises(ftplib.error_perm) as caught:
            r.sendcmd("SITE CHMOD 600 %skeep.txt" % p)
        self.assertEqual(str(caught.exception), "501 Permission Denied")
        self.assertEqual(r.sendcmd("NOOP"), "200 Ok. Parameter was ''.")
        r.quit()
        self.assertEqual(os.stat(os.path.join(self.reader_home, "keep.txt")).st_mode & 0o777,
                         0o644)

    def test_rclone_syncs_both_ways_over_mlsd(self):
        folder = self.on_server("rclone")
        obscured = subprocess.run(["rclone", "obscure", "s3cret"], capture_output=True,
                                  check=True, timeout=30).stdout.decode().strip()
        remote = ":ftp,host=127.0.0.1,port=%d,user=alice,pass=%s:" % (self.daemon.port, obscured)
        before = len(self.commands_sent("MLSD"))

        def rclone(*args):
            self.run_client(["rclone", "--config", os.path.join(self.work, "rclone.conf"),
                             "--low-level-retries", "1", "--retries", "1", *args])

        down = os.path.join(self.work, "rclone-down")
        rclone("sync", "--create-empty-src-dirs", remote + "rclone/src", down)
        self.assertEqual(snapshot(down, modes=False), snapshot(self.source, modes=False))
        changed = os.path.join(self.work, "rclone-changed")
        shutil.copytree(down, changed)
        os.remove(os.path.join(changed, "plain.txt"))
        with open(os.path.join(changed, "sub", "new.txt"), "wb") as out:
            out.write(b"new\n")
        rclone("sync", "--create-empty-src-dirs", changed, remote + "rclone/src")
        self.assertEqual(snapshot(os.path.join(folder, "src"), modes=False),
                         snapshot(changed, modes=False))
        self.assertGreater(len(self.commands_sent("MLSD")), before)


class HomeAsRootTest(ProtocolTests, unittest.TestCase):
    HOME_AS_ROOT = 1

    # lftp thinks in POSIX paths, so it walks a drive-form home wrongly; it runs in this view.
    def lftp(self, script):
        return self.run_client(
            ["lftp", "-c", "set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; "
             "open -u alice,s3cret -p %d 127.0.0.1; %s" % (self.daemon.port, script)])

    def test_lftp_mirror_reverse_sets_the_modes_with_site_chmod(self):
        folder = os.path.join(self.home, "lftp-up")
        os.makedirs(folder)
        before = len(self.commands_sent("SITE"))
        self.lftp('mirror -R "%s" lftp-up/copy' % self.source)
        self.assertEqual(snapshot(os.path.join(folder, "copy")), snapshot(self.source))
        self.assertGreater(len(self.commands_sent("SITE")), before)

    def test_lftp_mirror_over_mlsd_keeps_exact_times(self):
        self.on_server("lftp-down")
        before = len(self.commands_sent("MLSD"))
        down = os.path.join(self.work, "lftp-down")
        self.lftp('mirror lftp-down/src "%s"' % down)
        # MLSD shows hidden entries, so the dot-file comes along.
        self.assertEqual(snapshot(down, modes=False, times=True),
                         snapshot(self.source, modes=False, times=True))
        self.assertGreater(len(self.commands_sent("MLSD")), before)


class DriveFormTest(ProtocolTests, unittest.TestCase):
    HOME_AS_ROOT = 0


if __name__ == "__main__":
    missing = [tool for tool in ("lftp", "rclone") if not shutil.which(tool)]
    if missing:
        sys.exit("%s needed: ./setup.sh installs them" % ", ".join(missing))
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
