"""Measures FTPS: 1 GiB RETR and STOR over PROT P with curl on loopback, and the cost of the TLS
handshake per log-in and per data connection, for orvel-ftpd and, when it is installed, for
Debian's vsftpd with ssl_enable=YES and the same certificate, side by side. Prints figures;
asserts nothing.

    python3 bench/tls_transfer_bench.py build/orvel-ftpd [--size-mib 1024] [--rounds 3]
"""

import argparse
import ftplib
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "interop"))
from ftpd import Daemon, isolate_client_home  # noqa: E402

VSFTPD = "/usr/sbin/vsftpd"


def make_client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


# One for every connection: making a context costs the client far more than a handshake.
CONTEXT = make_client_context()


class ReusingFTP_TLS(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


class Target:
    def __init__(self, name, port, user, password, upload_path):
        self.name, self.port, self.user, self.password = name, port, user, password
        self.upload_path = upload_path

    def url(self, path):
        return "ftp://127.0.0.1:%d/%s" % (self.port, path)


def timed_curl(target, args):
    start = time.time()
    subprocess.run(["curl", "-sS", "--ssl-reqd", "-k", "--ftp-pasv", "-u",
                    "%s:%s" % (target.user, target.password), *args], check=True)
    return time.time() - start


def login_ms(target, tls, rounds=50):
    start = time.time()
    for _ in range(rounds):
        f = ReusingFTP_TLS(context=CONTEXT) if tls else ftplib.FTP()
        f.connect("127.0.0.1", target.port, timeout=30)
        if tls:
            f.auth()
        f.login(target.user, target.password)
        f.quit()
    return (time.time() - start) * 1000 / rounds


def data_connection_ms(target, protect, rounds=50):
    f = ReusingFTP_TLS(context=CONTEXT)
    f.connect("127.0.0.1", target.port, timeout=30)
    f.auth()
    f.login(target.user, target.password)
    f.voidcmd("PBSZ 0")
    f.voidcmd("PROT P" if protect else "PROT C")
    f._prot_p = protect
    start = time.time()
    for _ in range(rounds):
        f.nlst()
    spent = (time.time() - start) * 1000 / rounds
    f.quit()
    return spent


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def measure(target, big, size_mib, rounds):
    warm(big)
    retr = [timed_curl(target, ["-o", "/dev/null", target.url("big.bin")]) for _ in range(rounds)]
    stor = [timed_curl(target, ["-T", big, target.url(target.upload_path)]) for _ in range(rounds)]
    print("%s: RETR %d MiB over PROT P %.1f MiB/s, STOR %.1f MiB/s (medians of %d)"
          % (target.name, size_mib, size_mib / statistics.median(retr),
             size_mib / statistics.median(stor), rounds))
    try:
        plain = "%.2f ms" % login_ms(target, False)
        clear_data = "%.2f ms" % data_connection_ms(target, False)
    except ftplib.error_perm:
        plain = clear_data = "refused"
    print("%s: log-in %s plain, %.2f ms with AUTH TLS; NLST %s under PROT C, %.2f ms under PROT P"
          % (target.name, plain, login_ms(target, True), clear_data,
             data_connection_ms(target, True)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_vsftpd(folder, root, certificate, key):
    """vsftpd from a temporary configuration: anonymous, TLS forced on log-in and data, session
    reuse required as orvel-ftpd requires it."""
    port = free_port()
    empty = os.path.join(folder, "empty")
    os.makedirs(empty)
    config = os.path.join(folder, "vsftpd.conf")
    with open(config, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % port, "background=NO",
            "run_as_launching_user=YES", "seccomp_sandbox=NO", "secure_chroot_dir=" + empty,
            "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + root,
            "write_enable=YES", "anon_upload_enable=YES", "anon_other_write_enable=YES",
            "local_enable=NO", "pasv_enable=YES", "ssl_enable=YES", "allow_anon_ssl=YES",
            "force_anon_logins_ssl=YES", "force_anon_data_ssl=YES", "require_ssl_reuse=YES",
            "rsa_cert_file=" + certificate, "rsa_private_key_file=" + key,
            "xferlog_enable=NO", "syslog_enable=NO", "vsftpd_log_file=/dev/null", ""]))
    process = subprocess.Popen([VSFTPD, config], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("vsftpd did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    isolate_client_home()

    d = Daemon(args.binary)
    vsftpd = None
    folder = tempfile.mkdtemp(prefix="orvel-tls-bench-")
    try:
        home = os.path.join(d.files, "bench")
        os.makedirs(home)
        d.user("add", "bench", "--home", home, "--write", password="bench")
        big = os.path.join(folder, "big.bin")
        # Random bytes, read once before each measurement: a sparse file's holes are zero-filled
        # by the kernel on every uncached read, which would measure the file system instead.
        with open(big, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1024 * 1024))
        os.link(big, os.path.join(home, "big.bin"))
        d.start()
        measure(Target("orvel-ftpd", d.port, "bench", "bench", "up.bin"), big, args.size_mib,
                args.rounds)
        if os.access(VSFTPD, os.X_OK):
            root = os.path.join(folder, "anon")
            os.makedirs(os.path.join(root, "up"))
            os.chmod(root, 0o555)
            os.link(big, os.path.join(root, "big.bin"))
            vsftpd, port = start_vsftpd(folder, root, os.path.join(d.folder, "ftpserver.crt"),
                                        os.path.join(d.folder, "ftpserver.key"))
            measure(Target("vsftpd", port, "anonymous", "", "up/up.bin"), big, args.size_mib,
                    args.rounds)
        else:
            print("vsftpd is not installed; only orvel-ftpd was measured")
    finally:
        if vsftpd:
            vsftpd.terminate()
            vsftpd.wait(timeout=10)
        d.cleanup()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
