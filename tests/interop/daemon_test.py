"""orvel-ftpd end to end: accounts, log-in with Python's ftplib, directories, events, stop."""

import ftplib
import os
import signal
import socket
import sys
import unittest

from ftpd import Daemon, raw_session, isolate_client_home

BINARY = None


class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.cleanup()

    def make_daemon(self, settings_text=""):
        self.daemon = Daemon(BINARY, settings_text)
        return self.daemon

    def add_alice(self, d):
        os.makedirs(os.path.join(d.files, "home", "alice", "sub"))
        os.makedirs(os.path.join(d.files, "home", "alice2"))
        code, _, err = d.user("add", "alice", "--home", os.path.join(d.files, "home", "alice"),
                              "--write", password="s3cret")
        self.assertEqual(code, 0, err)

    def connect(self, d):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", d.port, timeout=5)
        return ftp

    def test_digest_and_legacy_passwords_log_in(self):
        d = self.make_daemon()
        self.add_alice(d)
        with open(d.settings, "a") as f:
            f.write("\n[legacy]\nPassword=old pass\nHomeDir=C:\\\n")
        d.start()
        ftp = self.connect(d)
        self.assertEqual(ftp.getwelcome(), "220 Orvel FTP Server ready")
        self.assertEqual(ftp.login("ALICE", "s3cret"), "230 User ALICE logged in.")
        self.assertEqual(ftp.pwd(), "C:/home/alice/")
        ftp.quit()
        ftp = self.connect(d)
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login("alice", "wrong")
        self.assertEqual(str(refused.exception), "530 Login incorrect.")
        ftp.close()
        ftp = self.connect(d)
        self.assertEqual(ftp.login("legacy", "old pass"), "230 User legacy logged in.")
        self.assertEqual(ftp.pwd(), "C:/")
        ftp.quit()

    def test_confinement_keeps_a_client_in_its_home(self):
        d = self.make_daemon()
        self.add_alice(d)
        d.start()
        ftp = self.connect(d)
        ftp.login("alice", "s3cret")
        self.assertTrue(ftp.cwd("sub").startswith("250 "))
        self.assertEqual(ftp.pwd(), "C:/home/alice/sub/")
        ftp.cwd("..")
        for outside in ("..", "/home/alice2", "/", "/home", "C:/home/alice2"):
            with self.assertRaises(ftplib.error_perm, msg=outside) as refused:
                ftp.cwd(outside)
            self.assertEqual(str(refused.exception), "501 CWD failed. No permission")
            self.assertEqual(ftp.pwd(), "C:/home/alice/")
        with self.assertRaises(ftplib.error_perm) as missing:
            ftp.cwd("nothing-here")
        self.assertEqual(str(missing.exception), "501 CWD failed. Directory not found")
        self.assertTrue(ftp.cwd("c:/home/alice/sub").startswith("250 "))
        ftp.quit()

    def test_without_confinement_a_client_roams_but_not_into_the_root_of_c(self):
        d = self.make_daemon("ConfineToHome=0\n")
        self.add_alice(d)
        d.start()
        ftp = self.connect(d)
        ftp.login("alice", "s3cret")
        self.assertTrue(ftp.cwd("/home/alice2").startswith("250 "))
        self.assertTrue(ftp.cwd("..").startswith("250 "))
        self.assertEqual(ftp.pwd(), "C:/home/")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.cwd("c:/")
        self.assertEqual(str(refused.exception), "501 CWD failed. No permission")
        self.assertEqual(ftp.pwd(), "C:/home/")
        ftp.quit()

    def test_events_list_on_standard_output(self):
        d = self.make_daemon()
        self.add_alice(d)
        d.start()
        self.assertTrue(d.wait_for_line("! Server started"))
        ftp = self.connect(d)
        ftp.login("alice", "s3cret")
        ftp.quit()
        self.assertTrue(d.wait_for_line("! 127.0.0.1 disconnected"))
        events = d.events()
        # The certificate's notices follow the start line: one for the certificate just made,
        # one with its fingerprint.
        self.assertEqual(events[0], "! Server started")
        self.assertTrue(events[1].startswith("! Made a new self-signed TLS certificate "), events)
        self.assertRegex(events[2], r"^! TLS certificate .*, SHA-256 fingerprint ([0-9A-F]{2}:){31}"
                                    r"[0-9A-F]{2}$")
        self.assertEqual(events[3:], [
            "! 127.0.0.1 connected",
            "< 127.0.0.1 USER alice",
            "> 127.0.0.1 331 Password required for alice.",
            "< 127.0.0.1 PASS ***",
            '! 127.0.0.1 User "alice" is authenticated',
            "> 127.0.0.1 230 User alice logged in.",
            "< 127.0.0.1 QUIT ",
            "> 127.0.0.1 221 Goodbye.",
            "! 127.0.0.1 disconnected",
        ])

    def test_control_bytes_from_clients_are_escaped_on_the_terminal(self):
        d = self.make_daemon()
        d.start()
        raw_session(d.port, [b"NOOP \x1b[2Jx\rz", b"QUIT"])
        self.assertTrue(d.wait_for_line("! 127.0.0.1 disconnected"))
        self.assertIn("< 127.0.0.1 NOOP \\x1b[2Jx\\x0dz", d.events())

    def test_refused_peer_gets_one_line_and_only_a_disconnect_line(self):
        d = self.make_daemon("RefusedPeerAddress=127.0.0.1\n")
        d.start()
        with socket.create_connection(("127.0.0.1", d.port), timeout=5) as s:
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data, b"421 Connection not allowed.\r\n")
        self.assertTrue(d.wait_for_line("! 127.0.0.1 disconnected"))
        self.assertNotIn("! 127.0.0.1 connected", d.events())

    def test_stop_signal_runs_the_close_step(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            d = self.make_daemon()
            d.start()
            self.assertEqual(d.stop(sig), 0)
            with open(d.settings) as f:
                text = f.read()
            for key in ("Autostart=0", "PlayingAtStart=0", "ShowBalloonInfo=0",
                        "StopAnimate=0", "Port=21"):
                self.assertIn(key, text)
            self.assertLess(text.index("Autostart"), text.index("StopAnimate"))
            d.cleanup()
            self.daemon = None

    def test_a_port_in_use_ends_with_exit_code_1_and_a_message(self):
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        d = Daemon(BINARY, port=str(blocker.getsockname()[1]))
        self.daemon = d
        d.start(wait=False)
        code = d.process.wait(timeout=10)
        err = d.process.stderr.read().decode()
        blocker.close()
        self.assertEqual(code, 1)
        self.assertIn("cannot listen", err)
        self.assertIn("10048", err)

    def test_user_commands_report_clear_errors(self):
        d = self.make_daemon()
        cases = [
            (("passwd", "nobody"), None, 1, "unknown user 'nobody'"),
            (("remove", "nobody"), None, 1, "unknown user 'nobody'"),
            (("add", "bad[name"), "x", 1, "may not contain"),
            (("add", "x" * 41), "x", 1, "longer than 40"),
            (("add", "bob"), "", 1, "the password is empty"),
            (("add", "bob"), None, 1, "no password given"),
            (("add", "bob", "--home", "relative", "--bogus"), "x", 2, "usage"),
            (("add", "bob"), "p" * 41, 1, "longer than 40 characters"),
        ]
        for args, password, code, message in cases:
            got_code, _, err = d.user(*args, password=password)
            self.assertEqual(got_code, code, args)
            self.assertIn(message, err, args)
        self.assertEqual(d.user("add", "bob", "--delete", password="pw")[0], 0)
        self.assertEqual(d.user("add", "Bob", password="pw")[:1], (1,))
        code, out, _ = d.user("list")
        self.assertEqual(out, "bob\tC:\\Temp\tread,delete\n")
        self.assertEqual(d.user("set", "bob", "--no-delete", "--mkdir")[0], 0)
        self.assertEqual(d.user("list")[1], "bob\tC:\\Temp\tread,mkdir\n")
        self.assertEqual(d.user("remove", "bob")[0], 0)
        self.assertEqual(d.user("list")[1], "")

    def test_unwritable_settings_file_is_reported(self):
        d = self.make_daemon()
        os.remove(d.settings)
        os.makedirs(os.path.join(d.settings, "blocker"))
        code, _, err = d.user("add", "bob", password="pw")
        self.assertEqual(code, 1)
        self.assertIn("Unable to write to " + d.settings, err)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
