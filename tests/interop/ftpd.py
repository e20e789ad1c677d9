"""Runs the built orvel-ftpd with a temporary settings folder, for tests with real clients."""

import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


def isolate_client_home():
    """Points HOME and the XDG folders of every client the tests start at a temporary folder,
    so that no history, cache or configuration lands in the real home; removed at exit."""
    home = tempfile.mkdtemp(prefix="orvel-client-home-")
    os.environ["HOME"] = home
    for variable, folder in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                             ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state")):
        os.environ[variable] = os.path.join(home, folder)
    # The server offers TLS with a self-signed certificate, which lftp would take up and then
    # refuse; lftp speaks plain FTP here unless a test turns TLS on.
    os.makedirs(os.path.join(home, ".config", "lftp"))
    with open(os.path.join(home, ".config", "lftp", "rc"), "w") as rc:
        rc.write("set ftp:ssl-allow no\n")
    atexit.register(shutil.rmtree, home, True)
    return home


class Daemon:
    """One orvel-ftpd process on a free loopback port, its events list collected line by line."""

    def __init__(self, binary, settings_text="", port="0"):
        self.binary = binary
        self.folder = tempfile.mkdtemp(prefix="orvel-ftpd-")
        self.files = os.path.join(self.folder, "files")
        os.makedirs(self.files)
        self.settings = os.path.join(self.folder, "MyServerSettings.ini")
        with open(self.settings, "w") as f:
            f.write("[FtpServer]\nDriveC=%s\n%s" % (self.files, settings_text))
        self.port_argument = port
        self.process = None
        self.port = None
        self.lines = []
        self.errors = b""
        self._lock = threading.Lock()

    def user(self, *args, password=None):
        """Runs a 'user' subcommand; returns (exit code, stdout, stderr)."""
        done = subprocess.run(
            [self.binary, "--settings-folder", self.folder, "user", *args],
            input=(password + "\n").encode() if password is not None else b"",
            capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def add_account(self, name, password, *rights):
        """An account whose home is a new folder NAME under drive C; its path is returned."""
        home = os.path.join(self.files, name)
        os.makedirs(home)
        code, _, err = self.user("add", name, "--home", home, *rights, password=password)
        assert code == 0, err
        return home

    def start(self, wait=True, preexec_fn=None, events_to=None):
        # preexec_fn runs in the child before the daemon starts (to lower a limit, say).
        # events_to: where the events list goes instead of this object (a file, or a pipe to a
        # reader process, as a journal would be), so a benchmark's client does not share its
        # interpreter with the reader; events() is then empty.
        self.process = subprocess.Popen(
            [self.binary, "--settings-folder", self.folder, "--port", self.port_argument],
            stdout=subprocess.PIPE if events_to is None else events_to, stderr=subprocess.PIPE,
            preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        if events_to is None:
            self._reader.start()
        if not wait:
            return
        deadline = time.time() + 10
        while time.time() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            self.errors += line
            match = re.search(rb"listening on port (\d+)", line)
            if match:
                self.port = int(match.group(1))
                return
        raise RuntimeError("daemon did not start: %r" % self.errors)

    def _read_stdout(self):
        if self.process.stdout is None:
            return
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(line.decode("latin-1").rstrip("\n"))

    def events(self):
        with self._lock:
            return list(self.lines)

    def wait_for_line(self, line, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if line in self.events():
                return True
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode if self.process else None

    def cleanup(self):
        self.stop()
        if self.process:
            if self._reader.is_alive():
                self._reader.join(timeout=5)
            if self.process.stdout:
                self.process.stdout.close()
            self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def raw_session(port, lines, timeout=5, host="127.0.0.1"):
    """Sends raw command lines and returns every reply line the server wrote until it closed."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        reader = s.makefile("rb")
        replies = [reader.readline().rstrip(b"\r\n")]
        for line in lines:
            s.sendall(line + b"\r\n")
            replies.append(reader.readline().rstrip(b"\r\n"))
        return replies


def sanitized(pid):
    """True for a daemon built with AddressSanitizer: it keeps freed memory in quarantine and
    opens descriptors of its own, so resident memory and descriptor limits say nothing there; its
    leak check at exit takes the place of the memory comparison."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()
