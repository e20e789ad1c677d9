"""FTPS (explicit TLS) against orvel-ftpd with real clients: curl --ssl-reqd, lftp with
ftp:ssl-force, Python's ftplib.FTP_TLS with PROT P (a subclass hands the control connection's
session to each data connection), openssl s_client -starttls ftp; RequireTls refusals; and the
faults a TLS peer can bring, each ending only its own connection or transfer."""

import ftplib
import hashlib
import io
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest

from ftpd import Daemon, isolate_client_home, sanitized

BINARY = None
TIMEOUT = 60
PASSWORD = "s3cret-tls"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class ReusingFTP_TLS(ftplib.FTP_TLS):
    """Resumes the control connection's TLS session on every data connection, as FileZilla and
    lftp do; the stock class starts a fresh session each time."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def start_daemon(settings=""):
    d = Daemon(BINARY, settings)
    home = os.path.join(d.files, "alice")
    os.makedirs(os.path.join(home, "tree", "deeper"))
    code, _, err = d.user("add", "alice", "--home", home, "--write", "--delete", "--mkdir",
                          password=PASSWORD)
    assert code == 0, err
    d.start()
    return d, home


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.home = start_daemon("LoginTimeout=3\nDataTimeout=3\n")
        cls.blob = os.urandom(2 * 1024 * 1024 + 29)
        with open(os.path.join(cls.home, "blob.bin"), "wb") as f:
            f.write(cls.blob)
        for name, size in (("tree/a.txt", 10), ("tree/deeper/b.bin", 70000)):
            with open(os.path.join(cls.home, name), "wb") as f:
                f.write(os.urandom(size))
        cls.url = "ftp://127.0.0.1:%d" % cls.daemon.port
        cls.work = os.path.join(cls.daemon.folder, "client")
        os.makedirs(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def ftps(self, passive=True, reuse=True, context=None):
        f = (ReusingFTP_TLS if reuse else ftplib.FTP_TLS)(context=context or client_context(),
                                                           timeout=20)
        f.connect("127.0.0.1", self.daemon.port)
        self.assertEqual(f.auth(), "234 AUTH TLS successful.")
        f.login("alice", PASSWORD)
        self.assertEqual(f.prot_p(), "200 Protection level set to P.")
        f.set_pasv(passive)
        return f

    def curl(self, *args):
        done = subprocess.run(["curl", "-sS", "--ssl-reqd", "-k", "--max-time", str(TIMEOUT),
                               "-u", "alice:" + PASSWORD, *args],
                              capture_output=True, timeout=TIMEOUT + 10)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return done.stdout

    def lftp(self, script):
        done = subprocess.run(
            ["lftp", "-c", "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
             "set ftp:ssl-allow yes; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
             "set ssl:verify-certificate no; set ftp:home /alice; set ftp:passive-mode on; "
             "open -u alice,%s -p %d 127.0.0.1; %s" % (PASSWORD, self.daemon.port, script)],
            capture_output=True, timeout=TIMEOUT + 10, cwd=self.work)
        self.assertEqual(done.returncode, 0, done.stderr.decode() + done.stdout.decode())
        return done.stdout.decode()

    def test_ftplib_transfers_byte_exact_in_both_modes_with_reuse(self):
        for passive in (True, False):
            f = self.ftps(passive)
            got = io.BytesIO()
            self.assertEqual(f.retrbinary("RETR blob.bin", got.write), "226 File sent ok")
            self.assertEqual(got.getvalue(), self.blob)
            name = "py-%s.bin" % ("pasv" if passive else "port")
            self.assertEqual(f.storbinary("STOR " + name, io.BytesIO(self.blob)),
                             "226 File received ok")
            self.assertIn("blob.bin", f.nlst())
            f.quit()
            self.assertEqual(digest(os.path.join(self.home, name)),
                             hashlib.sha256(self.blob).hexdigest())
        events = self.daemon.events()
        self.assertTrue(any(" TLS established (TLSv1." in line for line in events))
        self.assertFalse(any(PASSWORD in line for line in events))
        self.assertIn("< 127.0.0.1 PASS ***", events)

    def test_fresh_data_session_is_refused_and_sends_or_writes_nothing(self):
        f = self.ftps(reuse=False)
        f.sendcmd("TYPE I")
        for command, reply in (("RETR blob.bin", "501 Cannot RETR. TLS session not resumed"),
                               ("STOR fresh.bin", "426 Connection closed; TLS session not resumed.")):
            conn = f.transfercmd(command)
            got = b""
            try:
                if command.startswith("STOR"):
                    conn.sendall(b"z" * 100000)
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except (ssl.SSLError, OSError):
                pass
            conn.close()
            self.assertEqual(got, b"", command)
            with self.assertRaises(ftplib.Error) as refusal:
                f.voidresp()
            self.assertEqual(str(refusal.exception), reply)
        self.assertFalse(os.path.exists(os.path.join(self.home, "fresh.bin")))
        # The control connection goes on serving.
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        f.quit()

    def test_another_clients_session_does_not_open_a_data_connection(self):
        # One client context for both, so the client may offer the other one's session.
        context = client_context()
        other = self.ftps(context=context)
        f = self.ftps(context=context)
        f.sendcmd("TYPE I")
        host, port = ftplib.parse227(f.sendcmd("PASV"))
        raw = socket.create_connection((host, port), timeout=20)
        f.putcmd("RETR blob.bin")
        self.assertTrue(f.getresp().startswith("150"))
        got = b""
        try:
            conn = f.context.wrap_socket(raw, session=other.sock.session)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (ssl.SSLError, OSError):
            pass
        raw.close()
        self.assertEqual(got, b"")
        with self.assertRaises(ftplib.Error) as refusal:
            f.voidresp()
        self.assertEqual(str(refusal.exception), "501 Cannot RETR. TLS session not resumed")
        f.quit()
        other.quit()

    def test_curl_lists_downloads_uploads_and_resumes(self):
        names = self.curl("-l", self.url + "/").decode().splitlines()
        self.assertIn("blob.bin", names)
        self.assertIn("a.txt", self.curl(self.url + "/tree/").decode())
        # Passive only: Debian's curl 7.88 accepts an active data connection under TLS but never
        # starts its handshake there (ftplib covers active mode).
        self.assertEqual(self.curl("--ftp-pasv", self.url + "/blob.bin"), self.blob)
        part = os.path.join(self.work, "curl-part.bin")
        with open(part, "wb") as f:
            f.write(self.blob[:100000])
        self.curl("-C", "-", "-o", part, self.url + "/blob.bin")
        self.assertEqual(digest(part), hashlib.sha256(self.blob).hexdigest())
        self.curl("-T", part, self.url + "/curl-up.bin")
        self.assertEqual(digest(os.path.join(self.home, "curl-up.bin")), digest(part))

    def test_lftp_mirrors_both_ways_and_transfers_in_active_mode(self):
        self.lftp("mirror tree mirrored-down")
        for name in ("a.txt", "deeper/b.bin"):
            self.assertEqual(digest(os.path.join(self.work, "mirrored-down", name)),
                             digest(os.path.join(self.home, "tree", name)), name)
        self.lftp("mirror -R mirrored-down mirrored-up")
        for name in ("a.txt", "deeper/b.bin"):
            self.assertEqual(digest(os.path.join(self.home, "mirrored-up", name)),
                             digest(os.path.join(self.home, "tree", name)), name)
        # Active mode: the server connects out and is still the TLS server there.
        self.lftp("set ftp:passive-mode off; get blob.bin -o lftp-active.bin; "
                  "put lftp-active.bin -o lftp-active.bin")
        self.assertEqual(digest(os.path.join(self.work, "lftp-active.bin")),
                         hashlib.sha256(self.blob).hexdigest())
        self.assertEqual(digest(os.path.join(self.home, "lftp-active.bin")),
                         hashlib.sha256(self.blob).hexdigest())

    def test_openssl_s_client_starttls_shows_the_certificate(self):
        done = subprocess.run(
            ["openssl", "s_client", "-starttls", "ftp", "-connect",
             "127.0.0.1:%d" % self.daemon.port, "-servername", "localhost"],
            input=b"", capture_output=True, timeout=30)
        output = done.stdout.decode("latin-1")
        self.assertIn("-----BEGIN CERTIFICATE-----", output)
        self.assertRegex(output, r"New, TLSv1\.[23]")
        pem = output[output.index("-----BEGIN CERTIFICATE-----"):
                     output.index("-----END CERTIFICATE-----") + 25]
        names = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName"],
                               input=pem.encode(), capture_output=True, timeout=30)
        self.assertIn("IP Address:127.0.0.1", names.stdout.decode())
        self.assertIn("DNS:" + socket.gethostname(), names.stdout.decode())

    def test_feat_announces_tls_and_auth_refuses_what_it_should(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.daemon.port, timeout=20)
        features = f.sendcmd("FEAT").splitlines()
        for feature in (" AUTH TLS", " PBSZ", " PROT"):
            self.assertIn(feature, features)
        for line, reply in ((b"PBSZ 0", "503 Bad sequence of commands."),
                            (b"PROT P", "503 Bad sequence of commands."),
                            (b"AUTH KERBEROS", "504 AUTH type not supported.")):
            with self.assertRaises(ftplib.Error) as refusal:
                f.sendcmd(line.decode())
            self.assertEqual(str(refusal.exception), reply)
        f.login("alice", PASSWORD)
        with self.assertRaises(ftplib.error_perm) as refusal:
            f.sendcmd("AUTH TLS")
        self.assertEqual(str(refusal.exception), "503 Bad sequence of commands.")
        f.quit()
        t = ftplib.FTP_TLS(context=client_context(), timeout=20)
        t.connect("127.0.0.1", self.daemon.port)
        t.auth()
        for line, reply in ((b"AUTH TLS", "503 Bad sequence of commands."),
                            (b"PROT P", "503 Bad sequence of commands."),
                            (b"PBSZ 1024", "200 PBSZ=0"),
                            (b"PROT S", "536 Protection level not supported."),
                            (b"PROT E", "536 Protection level not supported."),
                            (b"PROT C", "200 Protection level set to C.")):
            try:
                got = t.sendcmd(line.decode())
            except ftplib.Error as error:
                got = str(error)
            self.assertEqual(got, reply, line)
        t.quit()

    # Faults: each ends its own connection or transfer and nothing else.

    def assert_still_serving(self):
        f = self.ftps()
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        f.quit()

    def raw_auth(self):
        s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=20)
        reader = s.makefile("rb")
        reader.readline()
        s.sendall(b"AUTH TLS\r\n")
        self.assertEqual(reader.readline(), b"234 AUTH TLS successful.\r\n")
        return s

    def test_garbage_instead_of_a_client_hello_ends_the_connection(self):
        s = self.raw_auth()
        s.sendall(b"USER alice\r\nPASS " + PASSWORD.encode() + b"\r\n" + b"\x00" * 300)
        rest = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
        s.close()
        # At most an alert comes back, never a reply line.
        self.assertNotIn(b"331", rest)
        self.assert_still_serving()

    def test_a_handshake_stopped_halfway_ends_at_its_time_out(self):
        s = self.raw_auth()
        hello = ssl.MemoryBIO()
        out = ssl.MemoryBIO()
        half = client_context().wrap_bio(hello, out)
        with self.assertRaises(ssl.SSLWantReadError):
            half.do_handshake()
        s.sendall(out.read())
        s.settimeout(15)
        started = time.time()
        while s.recv(65536):
            pass
        s.close()
        self.assertLess(time.time() - started, 15)
        self.assert_still_serving()

    def test_an_oversized_record_after_the_handshake_ends_only_that_connection(self):
        s = self.raw_auth()
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = client_context().wrap_bio(incoming, outgoing)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                s.sendall(outgoing.read())
                incoming.write(s.recv(65536))
        s.sendall(outgoing.read())
        other = self.ftps()
        # An application-data record longer than TLS allows (2^14 plus its expansion).
        s.sendall(b"\x17\x03\x03\x48\x01" + b"\x00" * 0x4801)
        s.settimeout(10)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        s.close()
        self.assertTrue(other.voidcmd("NOOP").startswith("200"))
        other.quit()

    def test_lines_sent_with_the_auth_line_are_dropped(self):
        s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=20)
        reader = s.makefile("rb")
        reader.readline()
        # An attacker on the path appends a command to the client's AUTH line in clear text.
        s.sendall(b"AUTH TLS\r\nUSER injected\r\n")
        self.assertEqual(reader.readline(), b"234 AUTH TLS successful.\r\n")
        tls = client_context().wrap_socket(s)
        tls.sendall(b"NOOP\r\n")
        self.assertEqual(tls.makefile("rb").readline(), b"200 Ok. Parameter was ''.\r\n")
        tls.close()
        self.assertFalse(any("USER injected" in line for line in self.daemon.events()))

    def test_a_data_handshake_that_never_starts_ends_the_transfer_at_its_time_out(self):
        f = self.ftps()
        host, port = ftplib.parse227(f.sendcmd("PASV"))
        data = socket.create_connection((host, port), timeout=20)
        f.putcmd("RETR blob.bin")
        self.assertTrue(f.getresp().startswith("150"))
        # DataTimeout=3 bounds the handshake; nothing of the file comes in clear text meanwhile.
        with self.assertRaises(ftplib.Error) as refusal:
            f.voidresp()
        self.assertEqual(str(refusal.exception), "501 Cannot RETR. TLS handshake timed out")
        data.settimeout(5)
        self.assertEqual(data.recv(65536), b"")
        data.close()
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        f.quit()

    def test_plain_tcp_on_a_protected_data_connection_writes_nothing(self):
        f = self.ftps()
        f.sendcmd("TYPE I")
        host, port = ftplib.parse227(f.sendcmd("PASV"))
        data = socket.create_connection((host, port), timeout=20)
        f.putcmd("STOR plain.bin")
        self.assertTrue(f.getresp().startswith("150"))
        data.sendall(b"plain bytes, no TLS\r\n" * 100)
        data.shutdown(socket.SHUT_WR)
        with self.assertRaises(ftplib.Error) as refusal:
            f.voidresp()
        self.assertTrue(str(refusal.exception).startswith("426 "), str(refusal.exception))
        data.close()
        self.assertFalse(os.path.exists(os.path.join(self.home, "plain.bin")))
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        f.quit()

    def test_upload_cut_without_close_notify_is_not_a_success(self):
        f = self.ftps()
        f.sendcmd("TYPE I")
        conn = f.transfercmd("STOR cut.bin")
        conn.sendall(b"c" * 100000)
        # Closes the TCP connection under the TLS session, without its close_notify.
        raw = socket.socket(fileno=os.dup(conn.fileno()))
        raw.shutdown(socket.SHUT_RDWR)
        raw.close()
        conn.close()
        with self.assertRaises(ftplib.Error) as refusal:
            f.voidresp()
        self.assertTrue(str(refusal.exception).startswith("426 "), str(refusal.exception))
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        f.quit()

    def test_failed_handshakes_leak_no_descriptors(self):
        pid = self.daemon.process.pid
        self.assert_still_serving()
        time.sleep(0.5)
        before = len(os.listdir("/proc/%d/fd" % pid))
        rss_before = rss_kib(pid)
        for _ in range(200):
            s = self.raw_auth()
            s.sendall(b"\x16\x03\x01\x00\x05garbage")
            s.settimeout(10)
            try:
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
            s.close()
        self.assert_still_serving()
        deadline = time.time() + 10
        while time.time() < deadline:
            after = len(os.listdir("/proc/%d/fd" % pid))
            if after <= before:
                break
            time.sleep(0.1)
        self.assertLessEqual(after, before)
        # A leak of one session per handshake would be far more than this.
        if not sanitized(pid):
            self.assertLess(rss_kib(pid) - rss_before, 8 * 1024)


class RequireTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.home = start_daemon("RequireTls=1\n")
        with open(os.path.join(cls.home, "f.txt"), "wb") as f:
            f.write(b"secret file\n")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def test_plain_log_in_is_refused_at_user(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.daemon.port, timeout=20)
        with self.assertRaises(ftplib.error_perm) as refusal:
            f.sendcmd("USER alice")
        self.assertEqual(str(refusal.exception), "530 TLS required: send AUTH TLS first.")
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("PASS " + PASSWORD)
        f.close()

    def test_clear_data_is_refused_at_its_command(self):
        f = ReusingFTP_TLS(context=client_context(), timeout=20)
        f.connect("127.0.0.1", self.daemon.port)
        f.login("alice", PASSWORD)
        for command in ("RETR f.txt", "LIST", "STOR g.txt"):
            with self.assertRaises(ftplib.Error) as refusal:
                f.sendcmd(command)
            self.assertEqual(str(refusal.exception), "521 Data connections must be encrypted.")
        f.prot_p()
        got = io.BytesIO()
        f.retrbinary("RETR f.txt", got.write)
        self.assertEqual(got.getvalue(), b"secret file\n")
        f.quit()


class CertificateFilesTest(unittest.TestCase):
    def test_unusable_files_turn_tls_off_or_stop_the_daemon(self):
        for require, expected in (("0", None), ("1", 1)):
            d = Daemon(BINARY, "RequireTls=%s\n" % require)
            try:
                with open(os.path.join(d.folder, "ftpserver.crt"), "w") as f:
                    f.write("")
                with open(os.path.join(d.folder, "ftpserver.key"), "w") as f:
                    f.write("")
                if expected is None:
                    d.start()
                    self.assertTrue(d.wait_for_line(
                        "! TLS certificate %s is empty; TLS is not available"
                        % os.path.join(d.folder, "ftpserver.crt")), d.events())
                    f = ftplib.FTP()
                    f.connect("127.0.0.1", d.port, timeout=20)
                    self.assertNotIn(" AUTH TLS", f.sendcmd("FEAT").splitlines())
                    with self.assertRaises(ftplib.Error) as refusal:
                        f.sendcmd("AUTH TLS")
                    self.assertEqual(str(refusal.exception), "431 TLS is not available.")
                    f.close()
                else:
                    d.start(wait=False)
                    self.assertEqual(d.process.wait(timeout=20), expected)
                    self.assertIn(b"is empty", d.process.stderr.read())
            finally:
                d.cleanup()


if __name__ == "__main__":
    if not shutil.which("curl") or not shutil.which("lftp") or not shutil.which("openssl"):
        sys.exit("curl, lftp and openssl are needed: ./setup.sh installs them")
    BINARY = sys.argv.pop(1)
    isolate_client_home()
    unittest.main(verbosity=2)
