#!/usr/bin/env python3
"""The desktop program under a real X server, as a user meets it.

Xvfb gives the display, openbox manages the windows, trayer is the notification area and xdotool
drives the mouse. The program is started as a menu starts it (no arguments, in the home folder),
its "Launch server when Windows startup" box is ticked, and it is then started again through the
log-on entry it wrote, with the launcher a session uses (gio launch), while the notification area
is still starting. Each start must read the settings file of the user's data folder, accounts
included, and its first balloon must stand at the tray icon. The help window's outer size and
the about window's place are taken, and without a notification area "Minimize in TrayBar" must
minimise the window. HOME and the XDG folders point into
a temporary folder, so nothing is left behind.

usage: gui_desktop_test.py ORVEL_FTPSERVER ORVEL_FTPD
Exits 77 (skipped) when a tool is missing. With ORVEL_GUI_SCREENSHOTS=DIR set, a PNG of the
screen at each step is written there.
"""

import ftplib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
WAIT = 15.0
TOOLS = ["Xvfb", "xdotool", "xprop", "trayer", "openbox", "gio"]


def skip(message):
    print("SKIP: " + message)
    sys.exit(SKIP)


def wait_for(what, probe, timeout=WAIT, shown=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what + (": " + repr(shown()) if shown
                                                              else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """An X display with a window manager, and the processes started on it."""

    def __init__(self, env):
        self.env = env
        self.processes = []
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        self.start(["openbox"])
        wait_for("the window manager", self.has_wm)
        self.tray = None

    def has_wm(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                             capture_output=True, text=True)
        return "window id" in out.stdout

    def start(self, command, cwd=None):
        process = subprocess.Popen(command, env=self.env, cwd=cwd, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def start_tray(self):
        self.tray = self.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                "request", "--height", "24", "--SetDockType", "true"])

    def stop_tray(self):
        stop(self.tray)
        self.tray = None

    def xdotool(self, *args):
        out = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else None

    def windows(self, *query):
        found = self.xdotool("search", "--all", "--onlyvisible", *query)
        return found.split() if found else []

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window) or ""
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def click(self, window, x, y):
        self.xdotool("windowactivate", "--sync", window)
        self.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")

    def key(self, window, keys):
        self.xdotool("windowactivate", "--sync", window)
        self.xdotool("key", "--window", window, keys)

    def cardinals(self, *xprop_args):
        out = subprocess.run(["xprop", *xprop_args], env=self.env, capture_output=True,
                             text=True).stdout
        return [int(v) for v in out.split("=", 1)[1].split(",")] if "=" in out else []

    def outer_geometry(self, window):
        """The window with the window manager's frame."""
        x, y, w, h = self.geometry(window)
        left, right, top, bottom = (self.cardinals("-id", window, "_NET_FRAME_EXTENTS") or
                                    [0, 0, 0, 0])
        return x - left, y - top, w + left + right, h + top + bottom

    def window_state(self, window):
        return subprocess.run(["xprop", "-id", window, "WM_STATE"], env=self.env,
                              capture_output=True, text=True).stdout

    def work_area(self):
        return tuple(self.cardinals("-root", "_NET_WORKAREA")[:4])

    def screenshot(self, name):
        folder = os.environ.get("ORVEL_GUI_SCREENSHOTS")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        dump = subprocess.run(["xwd", "-root", "-silent"], env=self.env, capture_output=True)
        if dump.returncode == 0:
            write_png(os.path.join(folder, name + ".png"), *xwd_pixels(dump.stdout))

    def close(self):
        for process in reversed(self.processes):
            stop(process)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


def xwd_pixels(data):
    """Width, height and RGB rows of a 24-bit xwd dump."""
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = header[7], header[11], header[12], \
        header[19]
    if bits_per_pixel not in (24, 32):
        raise AssertionError("xwd dump of %d bits per pixel" % bits_per_pixel)
    step = bits_per_pixel // 8
    offset = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        rgb = bytearray()
        for x in range(width):
            pixel = line[step * x: step * x + step]
            # Least significant byte first: blue, green, red.
            b, g, r = (pixel[0], pixel[1], pixel[2]) if byte_order == 0 else \
                (pixel[step - 1], pixel[step - 2], pixel[step - 3])
            rgb += bytes((r, g, b))
        rows.append(bytes(rgb))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + \
            struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))


def read_settings(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def serves_account(port, user, password):
    try:
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", port, timeout=5)
            ftp.login(user, password)
            return True
    except (OSError, ftplib.Error):
        return False


class Program:
    """One running copy of the desktop program, found by its main window."""

    def __init__(self, desktop, pid=None):
        self.desktop = desktop
        query = ["--name", "^Orvel FtpServer v1.0$"]
        if pid is not None:
            query = ["--pid", str(pid)] + query
        self.window = wait_for("the main window", lambda: (desktop.windows(*query) or [None])[0])
        self.pid = int(desktop.xdotool("getwindowpid", self.window))

    def icon(self):
        for window in self.desktop.windows("--pid", str(self.pid)):
            x, y, w, h = self.desktop.geometry(window)
            name = self.desktop.xdotool("getwindowname", window)
            if w <= 64 and h <= 64 and name != "Info":
                return x, y, w, h
        return None

    def balloon(self):
        found = self.desktop.windows("--pid", str(self.pid), "--name", "^Info$")
        return self.desktop.geometry(found[0]) if found else None

    def quit(self):
        # The Quit button at its place in the main window; a window just brought back may take
        # a moment before it takes clicks.
        for _ in range(8):
            # A balloon of this copy may still lie over the window on a loaded machine; it
            # goes by itself.
            try:
                wait_for("the balloon to go", lambda: self.balloon() is None, timeout=10)
            except AssertionError:
                pass
            self.desktop.click(self.window, 234 + 28, 468 + 12)
            try:
                wait_for("the program to end", lambda: not self.running(), timeout=3)
                return
            except AssertionError:
                pass
            # The click was taken once the window has gone; a program built with the leak
            # checker may then spend a while in its exit on a loaded machine.
            if not self.desktop.windows("--pid", str(self.pid), "--name",
                                        "^Orvel FtpServer v1.0$"):
                wait_for("the program to end", lambda: not self.running(), timeout=60)
                return
        self.desktop.screenshot("quit-not-taken")
        raise AssertionError("the Quit button did not end the program")

    def running(self):
        # A copy that has ended but is not yet reaped counts as ended.
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def kill(self):
        if self.running():
            os.kill(self.pid, signal.SIGTERM)


def check_balloon_at_icon(program, step):
    # Wait until the notification area has taken the icon in, then for the balloon.
    icon = wait_for("the tray icon (%s)" % step,
                    lambda: (lambda g: g if g and (g[0], g[1]) != (0, 0) else None)(
                        program.icon()))
    balloon = wait_for("the start-up balloon (%s)" % step, program.balloon)
    program.desktop.screenshot("balloon-" + step)
    ix, iy, iw, ih = icon
    bx, by, bw, bh = balloon
    centre = ix + iw // 2
    assert bx <= centre <= bx + bw, "%s: balloon %r does not stand over the icon %r" % (
        step, balloon, icon)
    assert 0 <= iy - (by + bh) <= 12, "%s: balloon %r is not just above the icon %r" % (
        step, balloon, icon)
    print("ok - %s: balloon %r beside the tray icon %r" % (step, balloon, icon))


def centred(desktop, window):
    x, y, w, h = desktop.outer_geometry(window)
    ax, ay, aw, ah = desktop.work_area()
    return abs((x + w / 2) - (ax + aw / 2)) <= 1 and abs((y + h / 2) - (ay + ah / 2)) <= 1


def check_centred(desktop, window, what):
    x, y, w, h = desktop.outer_geometry(window)
    assert centred(desktop, window), "%s: outer %r is not centred in the work area %r" % (
        what, (x, y, w, h), desktop.work_area())
    return x, y, w, h


def check_help_and_about(program):
    desktop = program.desktop
    # Help, at its place in the main window.
    desktop.click(program.window, 218 + 37, 22 + 10)
    help_window = wait_for("the help window", lambda: (desktop.windows("--pid", str(program.pid),
                                                                      "--name", "^Help$")
                                                       or [None])[0])
    # The frame arrives after the window is shown, and the outer size follows it.
    outer = wait_for("the help window's outer size of 850x600",
                     lambda: desktop.outer_geometry(help_window)[2:] == (850, 600), timeout=5,
                     shown=lambda: desktop.outer_geometry(help_window))
    check_centred(desktop, help_window, "help window")
    print("ok - the help window's outer size is 850x600, centred: %r"
          % (desktop.outer_geometry(help_window),))

    # About, then the about window from the about dialog's extra button, twice.
    desktop.click(program.window, 218 + 27, 1 + 10)
    dialog = wait_for("the about dialog", lambda: (desktop.windows(
        "--pid", str(program.pid), "--name", "^About Orvel FtpServer$") or [None])[0])
    places = []
    for opening in ("first", "second"):
        desktop.key(dialog, "alt+m")
        about = wait_for("the about window", lambda: (desktop.windows(
            "--pid", str(program.pid), "--name", "^About Orvel FtpServer v1.0$") or [None])[0])
        time.sleep(0.5)
        # A window shown again is placed once the window manager has framed it, which on a
        # loaded machine can take longer than the pause above.
        wait_for("the about window centred (%s opening)" % opening,
                 lambda: centred(desktop, about), timeout=5,
                 shown=lambda: desktop.outer_geometry(about))
        places.append(check_centred(desktop, about, "about window, %s opening" % opening))
        desktop.screenshot("about-" + opening)
        desktop.click(about, 290 + 22, 248 + 11)
        wait_for("the about window to close", lambda: not desktop.windows(
            "--pid", str(program.pid), "--name", "^About Orvel FtpServer v1.0$"))
    assert places[0] == places[1], "the about window moved between openings: %r" % places
    print("ok - the about window opens centred each time: %r" % (places[0],))
    desktop.key(dialog, "Escape")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        skip("needs %s (Debian packages xvfb, xdotool, x11-utils, trayer, openbox, "
             "libglib2.0-bin)"
             % ", ".join(missing))
    server, daemon = (os.path.abspath(p) for p in sys.argv[1:])

    with tempfile.TemporaryDirectory(prefix="orvel-gui-") as root:
        # A home whose path needs every kind of quoting an Exec line knows.
        home = os.path.join(root, "ann's \"home\" $HOME `x` 100%")
        runtime = os.path.join(root, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache"),
               "XDG_RUNTIME_DIR": runtime, "QT_QPA_PLATFORM": "xcb", "LANG": "C.UTF-8"}
        data = os.path.join(env["XDG_DATA_HOME"], "orvel-ftpserver")
        drive = os.path.join(root, "drive")
        os.makedirs(os.path.join(drive, "ann"))
        port = free_port()
        os.makedirs(data)
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     "data", "Help"), os.path.join(data, "Help"))
        settings = os.path.join(data, "MyServerSettings.ini")
        with open(settings, "w") as f:
            f.write("[FtpServer]\nPort=%d\nPlayingAtStart=1\nShowBalloonInfo=1\nDriveC=%s\n"
                    % (port, drive))
        subprocess.run([daemon, "--settings-folder", data, "user", "add", "ann", "--home",
                        os.path.join(drive, "ann")], input=b"secret\n", env=env, check=True,
                       capture_output=True)

        desktop = Desktop(env)
        programs = []
        try:
            # 1. Started from the menu: no arguments, in the home folder.
            desktop.start_tray()
            programs.append(Program(desktop, desktop.start([server], cwd=home).pid))
            first = programs[-1]
            check_balloon_at_icon(first, "menu start")
            assert serves_account(port, "ann", "secret"), "the menu start lost the account"
            print("ok - the menu start reads the settings file of the user's data folder")
            check_help_and_about(first)

            # Tick "Launch server when Windows startup", then Quit.
            desktop.click(first.window, 1 + 8 + 7, 244 + 168 + 8)
            entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "orvel-ftpserver.desktop")
            wait_for("the log-on entry", lambda: os.path.exists(entry))
            desktop.screenshot("logon-box-ticked")
            first.quit()
            assert "Autostart=1" in read_settings(settings), read_settings(settings)
            if shutil.which("desktop-file-validate"):
                check = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                       text=True)
                assert check.returncode == 0, check.stdout + check.stderr
            with open(entry) as f:
                print("ok - the log-on entry: " + next(l for l in f if l.startswith("Exec=")).strip())

            # 2. At log-on: the session's launcher runs the entry in the home folder while the
            # notification area is still starting.
            desktop.stop_tray()
            subprocess.run(["gio", "launch", entry], env=env, cwd=home, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)
            programs.append(Program(desktop))
            second = programs[-1]
            time.sleep(1)
            desktop.start_tray()
            check_balloon_at_icon(second, "log-on start")
            assert serves_account(port, "ann", "secret"), "the log-on start lost the account"
            assert not os.path.exists(os.path.join(home, "MyServerSettings.ini")), \
                "a stray settings file in the home folder"
            print("ok - the log-on start reads the same settings file, accounts and options")
            second.quit()
            text = read_settings(settings)
            assert "Autostart=1" in text and "PlayingAtStart=1" in text, text

            # 3. With no notification area, "Minimize in TrayBar" minimises: the window stays
            # within reach of the window manager instead of vanishing.
            desktop.stop_tray()
            programs.append(Program(desktop, desktop.start([server], cwd=home).pid))
            third = programs[-1]
            desktop.click(third.window, 274 + 9, 1 + 10)
            wait_for("the window to be minimised", lambda: "Iconic" in desktop.window_state(
                third.window), shown=lambda: desktop.window_state(third.window))
            # A second start brings the first copy's window back.
            desktop.start([server], cwd=home).wait(WAIT)
            wait_for("the window to be shown again", lambda: "Normal" in desktop.window_state(
                third.window), shown=lambda: desktop.window_state(third.window))
            print("ok - without a notification area the window is minimised, not hidden, and a "
                  "second start brings it back")
            desktop.screenshot("shown-again")
            third.quit()
        finally:
            for program in programs:
                program.kill()
            desktop.close()
    print("ok - the desktop program under X")
    return 0


if __name__ == "__main__":
    sys.exit(main())
