"""The Debian package: built with cpack, unpacked with dpkg-deb -x into a temporary root, and its
programs, unit, menu entry and service files checked there."""

import ftplib
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from ftpd import Daemon

BUILD_DIR = None
VERSION = None
KEY_TABLE = None
TIMEOUT = 120

# Every file an installation needs, relative to the root.
SHIPPED = [
    "usr/sbin/orvel-ftpd",
    "usr/bin/orvel-ftpserver",
    # The desktop program's data, found from its own folder as ../share/orvel-ftpserver.
    "usr/share/orvel-ftpserver/Help/OrvelFtpServer.html",
    "usr/share/orvel-ftpserver/logo.avi",
    "usr/share/applications/orvel-ftpserver.desktop",
    "usr/share/icons/hicolor/64x64/apps/orvel-ftpserver.png",
    "usr/share/man/man8/orvel-ftpd.8.gz",
    "usr/share/man/man1/orvel-ftpserver.1.gz",
    "usr/lib/systemd/system/orvel-ftpd.service",
    "usr/lib/sysusers.d/orvel-ftpd.conf",
    "usr/lib/tmpfiles.d/orvel-ftpd.conf",
    "usr/share/doc/orvel-ftpserver/copyright",
    "usr/share/doc/orvel-ftpserver/changelog.gz",
]


def table_keys(text):
    """The keys of a table whose rows start with the key's string literal: {"Port", ...}."""
    return re.findall(r'\{\s*"([A-Za-z][A-Za-z0-9]*)"', text)


def bold_words(roff, section):
    """Every word set in bold (.B, .BR, .BI lines) between .SH SECTION and the next .SH."""
    body = roff.split("\n.SH %s\n" % section, 1)[1].split("\n.SH ", 1)[0]
    words = set()
    for line in body.splitlines():
        if re.match(r"\.(B|BR|BI|RB) ", line):
            words.update(re.findall(r"[A-Za-z][A-Za-z0-9]*", line.replace("\\-", "-")))
    return words


def run(*command, **options):
    return subprocess.run(command, capture_output=True, timeout=TIMEOUT, **options)


def without_display():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["QT_QPA_PLATFORM"] = "xcb"  # would fail at once if the program built its window
    return env


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvel-package-")
        built = run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-G", "DEB", "-B", cls.work)
        assert built.returncode == 0, built.stdout.decode() + built.stderr.decode()
        debs = [n for n in os.listdir(cls.work) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])
        cls.root = os.path.join(cls.work, "root")
        unpacked = run("dpkg-deb", "-x", cls.deb, cls.root)
        assert unpacked.returncode == 0, unpacked.stderr.decode()
        cls.daemon_binary = os.path.join(cls.root, "usr/sbin/orvel-ftpd")
        cls.desktop_binary = os.path.join(cls.root, "usr/bin/orvel-ftpserver")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def read(self, relative):
        with open(os.path.join(self.root, relative)) as f:
            return f.read()

    def test_package_holds_every_installed_file(self):
        missing = [p for p in SHIPPED if not os.path.isfile(os.path.join(self.root, p))]
        self.assertEqual(missing, [])
        for program in (self.daemon_binary, self.desktop_binary):
            self.assertTrue(os.access(program, os.X_OK), program)

    def test_control_fields(self):
        fields = run("dpkg-deb", "-f", self.deb, "Package", "Version", "Depends").stdout.decode()
        self.assertIn("Package: orvel-ftpserver\n", fields)
        self.assertIn("Version: %s\n" % VERSION, fields)
        # Found from the programs' shared libraries, not written by hand.
        for library in ("libqt6core6", "libqt6network6", "libqt6widgets6", "libssl3", "libc6"):
            self.assertIn(library, fields)
        scripts = run("dpkg-deb", "--ctrl-tarfile", self.deb)
        listing = subprocess.run(["tar", "-t"], input=scripts.stdout, capture_output=True)
        for script in ("./postinst", "./prerm", "./postrm"):
            self.assertIn(script, listing.stdout.decode().split())

    def test_both_programs_print_the_package_version_without_a_display(self):
        for program, name in ((self.daemon_binary, "orvel-ftpd"),
                              (self.desktop_binary, "orvel-ftpserver")):
            done = run(program, "--version", env=without_display())
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            self.assertEqual(done.stdout.decode(), "%s (Orvel FtpServer) %s\n" % (name, VERSION))

    def test_help_names_every_option_and_a_usage_error_gives_one_line(self):
        words = {
            self.daemon_binary: ["--settings-folder DIR", "--port N", "--help", "--version",
                                 "user list", "user add NAME", "user set NAME",
                                 "user passwd NAME", "user remove NAME", "orvel-ftpd(8)"],
            self.desktop_binary: ["--settings-folder DIR", "--help", "--version",
                                  "orvel-ftpserver(1)"],
        }
        for program, expected in words.items():
            done = run(program, "--help", env=without_display())
            self.assertEqual(done.returncode, 0, program)
            for word in expected:
                self.assertIn(word, done.stdout.decode(), program)
            for wrong in (["--bogus"], ["--settings-folder"]):
                done = run(program, *wrong, env=without_display())
                name = os.path.basename(program)
                self.assertEqual(done.returncode, 2, (program, wrong))
                self.assertEqual(done.stdout, b"")
                self.assertRegex(done.stderr.decode(),
                                 r"^%s: [^\n]+; try '%s --help'\n$" % (name, name))

    def test_unpacked_daemon_serves_a_log_in_and_a_download(self):
        d = Daemon(self.daemon_binary)
        self.addCleanup(d.cleanup)
        home = os.path.join(d.files, "alice")
        os.makedirs(home)
        payload = os.urandom(100000) + b"\r\n\n\r"
        with open(os.path.join(home, "blob.bin"), "wb") as f:
            f.write(payload)
        code, _, err = d.user("add", "alice", "--home", home, password="s3cret")
        self.assertEqual(code, 0, err)
        d.start()

        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", d.port, timeout=20)
        self.assertEqual(ftp.login("alice", "s3cret"), "230 User alice logged in.")
        received = bytearray()
        ftp.retrbinary("RETR blob.bin", received.extend)
        self.assertEqual(bytes(received), payload)
        ftp.quit()
        listed = run("curl", "-sS", "--max-time", "30", "-u", "alice:s3cret", "-l",
                     "ftp://127.0.0.1:%d/" % d.port)
        self.assertEqual(listed.returncode, 0, listed.stderr.decode())
        self.assertEqual(listed.stdout.decode().split(), ["blob.bin"])
        self.assertEqual(d.stop(), 0)

    def test_unit_runs_the_installed_daemon_in_its_state_directory(self):
        unit = self.read("usr/lib/systemd/system/orvel-ftpd.service")
        self.assertIn("\nExecStart=/usr/sbin/orvel-ftpd --settings-folder /var/lib/orvel-ftpd\n",
                      unit)
        self.assertIn("\nStateDirectory=orvel-ftpd\n", unit)
        self.assertIn("\nUser=orvel-ftpd\n", unit)
        self.assertIn("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n", unit)
        self.assertIn("\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", unit)
        for hardening in ("NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                          "ProtectKernelTunables=yes", "ProtectKernelModules=yes",
                          "ProtectKernelLogs=yes", "LockPersonality=yes",
                          "SystemCallFilter=@system-service", "ReadWritePaths=-/srv/ftp",
                          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK"):
            self.assertIn("\n%s\n" % hardening, unit)

    def test_systemd_analyze_verifies_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        unit = self.read("usr/lib/systemd/system/orvel-ftpd.service")
        # The unit as shipped, its program path pointed at the unpacked copy, which verify
        # requires to exist; its man page is looked up in the unpacked tree too.
        copy = os.path.join(self.work, "orvel-ftpd.service")
        with open(copy, "w") as f:
            f.write(unit.replace("=/usr/sbin/orvel-ftpd ", "=%s " % self.daemon_binary))
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        done = run("systemd-analyze", "verify", copy, env=env)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertEqual(done.stderr.decode(), "")

    def test_sysusers_and_tmpfiles_make_the_user_and_a_first_settings_file(self):
        for tool in ("systemd-sysusers", "systemd-tmpfiles"):
            if not shutil.which(tool):
                self.skipTest("%s is not installed (Debian package systemd)" % tool)
        target = os.path.join(self.work, "system")
        for relative in ("etc", "usr/lib/sysusers.d", "usr/lib/tmpfiles.d"):
            os.makedirs(os.path.join(target, relative), exist_ok=True)
        for folder in ("sysusers.d", "tmpfiles.d"):
            shutil.copy(os.path.join(self.root, "usr/lib", folder, "orvel-ftpd.conf"),
                        os.path.join(target, "usr/lib", folder))
        done = run("systemd-sysusers", "--root=" + target, "orvel-ftpd.conf")
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        with open(os.path.join(target, "etc/passwd")) as f:
            self.assertRegex(f.read(), r"(?m)^orvel-ftpd:x:\d+:\d+:[^:]*:/var/lib/orvel-ftpd:"
                                       r"/usr/sbin/nologin$")
        if os.geteuid() != 0:
            # The folders belong to the service's user, which only root can give them.
            self.skipTest("systemd-tmpfiles hands the state folder to its user, which needs root")
        done = run("systemd-tmpfiles", "--root=" + target, "--create", "orvel-ftpd.conf")
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        settings = os.path.join(target, "var/lib/orvel-ftpd/MyServerSettings.ini")
        self.assertEqual(os.stat(settings).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(settings)).st_mode & 0o777, 0o700)
        with open(settings) as f:
            self.assertEqual(f.read().split(), ["[FtpServer]", "DriveC=/srv/ftp"])

    def test_desktop_entry_validates(self):
        if not shutil.which("desktop-file-validate"):
            self.skipTest("desktop-file-validate is not installed (Debian package "
                          "desktop-file-utils)")
        entry = os.path.join(self.root, "usr/share/applications/orvel-ftpserver.desktop")
        done = run("desktop-file-validate", entry)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertEqual(done.stdout.decode(), "")
        text = self.read("usr/share/applications/orvel-ftpserver.desktop")
        # The menu finds the program on PATH and its icon in the theme folders above.
        self.assertRegex(text, r"(?m)^Exec=orvel-ftpserver( |$)")
        self.assertIn("\nIcon=orvel-ftpserver\n", text)

    def test_man_pages_describe_every_option_of_the_help(self):
        pages = {self.daemon_binary: "usr/share/man/man8/orvel-ftpd.8.gz",
                 self.desktop_binary: "usr/share/man/man1/orvel-ftpserver.1.gz"}
        for program, page in pages.items():
            shown = run(program, "--help", env=without_display()).stdout.decode()
            with gzip.open(os.path.join(self.root, page), "rt") as f:
                described = f.read().replace("\\-", "-")
            options = set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", shown))
            self.assertIn("--settings-folder", options)
            self.assertEqual(sorted(o for o in options if o not in described), [], page)

    def test_man_page_describes_every_settings_key_of_the_code(self):
        table = KEY_TABLE
        if not os.path.isfile(table):
            self.fail("the settings key table %s does not exist; point the test at the "
                      "file that holds the code's table of keys" % table)
        with open(table) as f:
            text = f.read()
        keys = table_keys(text)
        self.assertGreater(len(keys), 10, "no table rows found in %s" % table)
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/orvel-ftpd.8.gz"), "rt") as f:
            described = bold_words(f.read(), "SETTINGS")
        # One row may stand for the whole drive family (DriveC, DriveD, ...).
        undescribed = [k for k in keys if k not in described]
        self.assertEqual(undescribed, [], "keys of %s missing in orvel-ftpd(8)" % table)


if __name__ == "__main__":
    BUILD_DIR = sys.argv.pop(1)
    VERSION = sys.argv.pop(1)
    KEY_TABLE = sys.argv.pop(1)
    unittest.main(verbosity=2)
