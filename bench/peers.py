"""The servers the benchmarks measure, each on a free loopback port with one account
(bench/bench) whose home is a temporary folder, nothing of it kept: orvel-ftpd and the peers
vsftpd, pure-ftpd, ProFTPD and pyftpdlib. pure-ftpd and ProFTPD conflict with vsftpd in Debian,
so bench/peers.sh unpacks their packages into bench/.peers and they run from there. Also the
/proc readings for a server and every process it forked."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
from ftpd import Daemon  # noqa: E402

USER, PASSWORD = "bench", "bench"
UNPACKED = os.path.join(HERE, ".peers", "root")
UNPACKED_LIBRARIES = os.path.join(UNPACKED, "usr", "lib", "x86_64-linux-gnu")
# Sessions of the forking peers run as this account: nobody's group and a uid of its own, so
# nothing else on the machine owns the files they write.
SESSION_UID, SESSION_GID = 60123, 65534
PASSIVE_PORTS = (40000, 50000)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the server ended at start with code %d" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def sha512_crypt(password):
    return subprocess.run(["openssl", "passwd", "-6", password], check=True,
                          capture_output=True, text=True).stdout.strip()


def find_binary(name):
    """A peer's binary: installed, or unpacked by bench/peers.sh."""
    for folder in ("/usr/sbin", "/usr/bin", os.path.join(UNPACKED, "usr", "sbin"),
                   os.path.join(UNPACKED, "usr", "bin")):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


def peer_environment():
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = UNPACKED_LIBRARIES
    return env


# /proc readings of a server and its descendants ---------------------------------------------

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def tree(pid):
    pids = [pid]
    for child in children(pid):
        pids += tree(child)
    return pids


def _stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def tree_cpu_seconds(pid):
    """User and system time of the process and everything it forked, living or ended: each
    living process's own time plus that of the children it has reaped (cutime, cstime), so a
    session process that ended between two readings still counts."""
    ticks = 0
    for p in tree(pid):
        try:
            fields = _stat_fields(p)
        except OSError:
            continue
        ticks += sum(int(v) for v in fields[11:15])
    return ticks / os.sysconf("SC_CLK_TCK")


def pss_kib(pid):
    """Proportional set size: shared pages are split between the processes sharing them, so a
    forking server's sessions are not each charged for the whole program."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss_kib(pid):
    return sum(pss_kib(p) for p in tree(pid))


# The servers ---------------------------------------------------------------------------------

class Server:
    """Shared by every server: name, port and pid once started, home (the account's folder),
    owner (uid, gid) that files put in the home must have, and what checks the password."""
    owner = (0, 0)
    hashing = ""

    def fresh(self):
        """One more, unstarted instance configured the same way."""
        raise NotImplementedError

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _make_home(self):
        self.folder = tempfile.mkdtemp(prefix="bench-%s-" % self.name.split()[0])
        os.chmod(self.folder, 0o755)
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        os.chown(self.home, *self.owner)


# Nothing may close an idle session or slow a log-in while it is measured.
ORVEL_SETTINGS = ("LoginTimeout=0\nIdleTimeout=0\nMaxClientsPerAddress=0\n"
                  "LoginFailureDelay=0\nMaxLoginFailures=0\nBanFailures=0\n"
                  "PassivePorts=%d-%d\n" % PASSIVE_PORTS)


class Orvel(Server):
    hashing = "PBKDF2-HMAC-SHA256, 10000 iterations"

    def __init__(self, binary, name="orvel-ftpd"):
        self.binary, self.name = binary, name
        self.daemon = Daemon(binary, ORVEL_SETTINGS)
        self.home = os.path.join(self.daemon.files, USER)
        os.makedirs(self.home)
        code, _, err = self.daemon.user("add", USER, "--home", self.home, "--write", "--delete",
                                        password=PASSWORD)
        if code != 0:
            raise RuntimeError("user add failed: " + err)

    def fresh(self):
        return Orvel(self.binary, self.name)

    def start(self):
        # The events list goes to a reader process of its own, as it would to the journal; read
        # by a thread of this interpreter, it would take turns with the measuring client.
        self.reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL)
        self.daemon.start(events_to=self.reader.stdin)
        self.reader.stdin.close()
        self.port, self.pid = self.daemon.port, self.daemon.process.pid

    def stop(self):
        self.daemon.cleanup()
        self.reader.wait(timeout=10)


class PureFtpd(Server):
    """Standalone in the foreground, one virtual user in a PureDB in the temporary folder."""
    name = "pure-ftpd"
    owner = (SESSION_UID, SESSION_GID)
    hashing = "SHA-512 crypt, 5000 rounds"

    def __init__(self):
        self._make_home()
        passwd = os.path.join(self.folder, "pureftpd.passwd")
        self.db = os.path.join(self.folder, "pureftpd.pdb")
        pure_pw = find_binary("pure-pw")
        subprocess.run([pure_pw, "useradd", USER, "-u", str(SESSION_UID), "-g",
                        str(SESSION_GID), "-d", self.home, "-f", passwd],
                       input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode(), check=True,
                       capture_output=True, env=peer_environment())
        # pure-pw's own hash (argon2) costs far more than one derivation of ours; SHA-512
        # crypt costs about what one does.
        with open(passwd) as f:
            fields = f.read().strip().split(":")
        fields[1] = sha512_crypt(PASSWORD)
        with open(passwd, "w") as f:
            f.write(":".join(fields) + "\n")
        subprocess.run([pure_pw, "mkdb", self.db, "-f", passwd], check=True,
                       capture_output=True, env=peer_environment())

    def fresh(self):
        return PureFtpd()

    def start(self):
        self.port = free_port()
        self.process = subprocess.Popen(
            [find_binary("pure-ftpd"), "-S", "127.0.0.1,%d" % self.port, "-l",
             "puredb:" + self.db, "-E", "-c", "5000", "-C", "5000",
             "-p", "%d:%d" % PASSIVE_PORTS, "-A", "-H"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_environment())
        wait_for_port(self.port, self.process)
        self.pid = self.process.pid


class Proftpd(Server):
    """Standalone in the foreground (-n), its own configuration, one user in an AuthUserFile."""
    name = "proftpd"
    owner = (SESSION_UID, SESSION_GID)
    hashing = "SHA-512 crypt, 5000 rounds"

    def __init__(self):
        self._make_home()
        self.port = free_port()
        users = os.path.join(self.folder, "passwd")
        with open(users, "w") as f:
            f.write("%s:%s:%d:%d::%s:/bin/sh\n" % (USER, sha512_crypt(PASSWORD), SESSION_UID,
                                                  SESSION_GID, self.home))
        groups = os.path.join(self.folder, "group")
        with open(groups, "w") as f:
            f.write("bench:x:%d:\n" % SESSION_GID)
        os.chmod(users, 0o600)
        os.chmod(groups, 0o644)
        self.config = os.path.join(self.folder, "proftpd.conf")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "ServerType standalone", "ServerName bench", "DefaultServer on",
                "DefaultAddress 127.0.0.1", "SocketBindTight on", "UseIPv6 off",
                "Port %d" % self.port, "User nobody", "Group nogroup",
                "PidFile %s/proftpd.pid" % self.folder,
                "ScoreboardFile %s/proftpd.scoreboard" % self.folder,
                "SystemLog /dev/null", "TransferLog none", "WtmpLog off",
                "UseReverseDNS off", "DelayEngine off", "AuthPAM off",
                "AuthOrder mod_auth_file.c", "AuthUserFile " + users,
                "AuthGroupFile " + groups, "RequireValidShell off",
                "PassivePorts %d %d" % PASSIVE_PORTS, "MaxInstances 5000",
                "MaxClients none", "MaxClientsPerHost none", "MaxLoginAttempts 1000",
                "TimeoutIdle 3600", "TimeoutNoTransfer 3600", "TimeoutLogin 3600",
                "Umask 022", "<Directory />", "  AllowOverwrite on", "</Directory>", ""]))

    def fresh(self):
        return Proftpd()

    def start(self):
        self.process = subprocess.Popen(
            [find_binary("proftpd"), "-n", "-q", "-c", self.config],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_environment())
        wait_for_port(self.port, self.process)
        self.pid = self.process.pid


class Vsftpd(Server):
    """Debian's vsftpd in the foreground from its own configuration, one local user checked by
    PAM (pam_unix) as every vsftpd on Debian does. The user exists only for vsftpd: it runs in
    a mount namespace of its own where copies of /etc/passwd and /etc/shadow with that user
    added are mounted over the real files, which stay as they are."""
    name = "vsftpd"
    owner = (SESSION_UID, SESSION_GID)
    hashing = "SHA-512 crypt, 5000 rounds (PAM)"

    def __init__(self):
        self._make_home()
        self.port = free_port()
        empty = os.path.join(self.folder, "empty")
        os.makedirs(empty)
        self.passwd, self.shadow = (os.path.join(self.folder, "passwd"),
                                    os.path.join(self.folder, "shadow"))
        with open("/etc/passwd") as f, open(self.passwd, "w") as out:
            out.write(f.read() + "%s:x:%d:%d::%s:/bin/sh\n" % (USER, SESSION_UID, SESSION_GID,
                                                              self.home))
        with open("/etc/shadow") as f, open(self.shadow, "w") as out:
            out.write(f.read() + "%s:%s:20000:0:99999:7:::\n" % (USER, sha512_crypt(PASSWORD)))
        os.chmod(self.passwd, 0o644)
        os.chmod(self.shadow, 0o640)
        self.config = os.path.join(self.folder, "vsftpd.conf")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
                "background=NO", "seccomp_sandbox=NO", "secure_chroot_dir=" + empty,
                "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
                "local_umask=022", "pam_service_name=vsftpd", "userlist_enable=NO",
                "pasv_enable=YES", "pasv_min_port=%d" % PASSIVE_PORTS[0],
                "pasv_max_port=%d" % PASSIVE_PORTS[1], "max_clients=0", "max_per_ip=0",
                "idle_session_timeout=3600", "data_connection_timeout=3600",
                "xferlog_enable=NO", "syslog_enable=NO", "vsftpd_log_file=/dev/null", ""]))

    def fresh(self):
        return Vsftpd()

    def start(self):
        script = ('mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/shadow && '
                  'exec /usr/sbin/vsftpd "$3"')
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "vsftpd",
             self.passwd, self.shadow, self.config],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)
        # unshare and then sh execute the next program in the same process.
        self.pid = self.process.pid


def pyftpdlib_python():
    """A Python that imports pyftpdlib: this one, or the system's where Debian installed it."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import pyftpdlib"], capture_output=True).returncode == 0:
            return python
    return None


class Pyftpdlib(Server):
    """Debian's pyftpdlib, one user of its DummyAuthorizer, no limits and no time-outs."""
    name = "pyftpdlib"
    hashing = "plain compare"

    def __init__(self):
        self._make_home()

    def fresh(self):
        return Pyftpdlib()

    def start(self):
        self.port = free_port()
        script = ("import logging\n"
                  "from pyftpdlib.authorizers import DummyAuthorizer\n"
                  "from pyftpdlib.handlers import FTPHandler\n"
                  "from pyftpdlib.servers import FTPServer\n"
                  "logging.disable(logging.CRITICAL)\n"
                  "a = DummyAuthorizer()\n"
                  "a.add_user(%r, %r, %r, perm='elradfmw')\n"
                  "FTPHandler.authorizer = a\n"
                  "FTPHandler.timeout = None\n"
                  "FTPHandler.passive_ports = range(%d, %d)\n"
                  "s = FTPServer(('127.0.0.1', %d), FTPHandler)\n"
                  "s.max_cons = 0\n"
                  "s.max_cons_per_ip = 0\n"
                  "s.serve_forever()\n" % (USER, PASSWORD, self.home, PASSIVE_PORTS[0],
                                           PASSIVE_PORTS[1], self.port))
        self.process = subprocess.Popen([pyftpdlib_python(), "-c", script],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)
        self.pid = self.process.pid


PEERS = {
    "vsftpd": (lambda: os.access("/usr/sbin/vsftpd", os.X_OK) and shutil.which("unshare"),
               Vsftpd),
    "pure-ftpd": (lambda: find_binary("pure-ftpd") and find_binary("pure-pw"), PureFtpd),
    "proftpd": (lambda: find_binary("proftpd"), Proftpd),
    "pyftpdlib": (pyftpdlib_python, Pyftpdlib),
}


def make_peers(names):
    """The named peers that are installed or unpacked; says which are left out."""
    made = []
    for name in names:
        found, make = PEERS[name]
        if found():
            made.append(make())
        else:
            print("%s is not installed (bench/peers.sh unpacks pure-ftpd and proftpd); left out"
                  % name, file=sys.stderr)
    return made
