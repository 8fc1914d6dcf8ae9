# SPDX-License-Identifier: MIT
"""Runs the built monitor in a real terminal (tmux at 80x25) with its serial
lines on pseudo-terminals, and gives tests the screen, the keys and the ports."""
import atexit
import os
import shlex
import signal
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import uuid

import serial  # python3-serial

# The program as linked, with the shipped settings (build/crosstap holds the user's).
EXE = os.environ.get("CROSSTAP_EXE", os.path.join(os.getcwd(), "build", "linked", "crosstap"))
SEPARATOR = "\u2500" * 79
# After a run ends, the time its last output may take to show in tmux.
RUN_ENDED_GRACE = 2.0


def tmux_socket(name):
    """Where tmux -L name keeps its socket: the server leaves it behind when
    it is killed, so whoever kills a server removes it."""
    base = os.environ.get("TMUX_TMPDIR") or "/tmp"
    return os.path.join(base, f"tmux-{os.geteuid()}", name)


def end_tmux_server(run):
    """Kills the tmux server run._tmux talks to and removes its socket."""
    run._tmux("kill-server", check=False)
    try:
        os.remove(tmux_socket(run.socket))
    except FileNotFoundError:
        pass


# Every run still open when the test program ends is closed then (a test
# that failed before its close, or never closed it): no server and no socket
# outlives the tests.
_open_runs = set()


@atexit.register
def _close_open_runs():
    for run in list(_open_runs):
        run.close()


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def socat_pair(device, peer):
    """A pty pair joined by socat, standing in for a serial device: the link
    device for the monitor, peer for the far end the test plays."""
    plug = subprocess.Popen(["socat", f"PTY,link={device},raw,echo=0", f"PTY,link={peer},raw,echo=0"])
    wait_until(lambda: os.path.exists(device) and os.path.exists(peer), what="socat's links")
    return plug


def flood_and_end(m, peers, data, want):
    """Writes each peer its data at once, as fast as the peers take it, waits
    until the screen's rows (the separator left out) are want, then ends the
    run with ESC. Returns None, or the failed wait's text with the screen: the
    caller looks at the capture first, which tells where a byte went missing."""
    floods = [threading.Thread(target=p.write, args=(d,)) for p, d in zip(peers, data)]
    for f in floods:
        f.start()
    for f in floods:
        f.join(60)
    try:
        m.wait_screen(lambda r: r[:11] + r[12:] == want, timeout=30, what="every byte in its window")
        shown = None
    except AssertionError as e:
        shown = str(e)
    m.keys("Escape")
    return shown


# The setup block's marker, spelled in two parts so this file never holds it.
MARKER = b"~EXE^DATA^" + b"MARKER~\0"


def block_words(path):
    """The eight words of the setup block stored in an executable."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(MARKER)
    assert at >= 0 and data.find(MARKER, at + 1) < 0, "marker not found exactly once"
    return struct.unpack("<2H6h", data[at + len(MARKER):at + 34])


class PtyPair:
    """A pty of the test's own, for a port wired as a host tty device: the test
    reads and writes the master and holds a slave open, so nothing is lost or
    hung up when the program closes the device."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        tty_raw(self.slave)
        os.set_blocking(self.master, False)

    def read_all(self, settle=0.3):
        time.sleep(settle)
        out = b""
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                return out
            if not chunk:
                return out
            out += chunk

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def tty_raw(fd):
    import termios
    import tty
    tty.setraw(fd, termios.TCSANOW)


class Monitor:
    """One run of the program in its own tmux server."""

    def __init__(self, args=(), com1="pty", com2="pty", exe=None, stdin_text=None,
                 env=None, before="", after="", width=80, height=25, redirects=""):
        self.dir = tempfile.mkdtemp(prefix="crosstap-e2e-")
        self.exe = exe or EXE
        self.socket = "ct" + uuid.uuid4().hex[:10]
        self.links = {}
        wiring = {}
        for name, value in (("COM1", com1), ("COM2", com2)):
            if value is None:  # left to the environment (or to `before`)
                continue
            if value == "pty":
                link = os.path.join(self.dir, name.lower())
                self.links[name] = link
                value = "pty:" + link
            wiring["PC_" + name] = value
        self.status_file = os.path.join(self.dir, "status")
        command = " ".join(shlex.quote(a) for a in [self.exe, *args])
        if stdin_text is not None:
            stdin_file = os.path.join(self.dir, "stdin")
            with open(stdin_file, "w") as f:
                f.write(stdin_text)
            command += " < " + shlex.quote(stdin_file)
        # The run's folder in its environment tells its process apart (pid()).
        marker = {"CROSSTAP_E2E_RUN": self.dir}
        assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in {**wiring, **marker, **(env or {})}.items())
        # redirects come last, so they override the standard error file
        script = (f"D={shlex.quote(self.dir)}; {before} env {assigns} {command} 2>{shlex.quote(self.dir)}/stderr "
                  f"{redirects}; "
                  f"echo $? > {shlex.quote(self.status_file)}.tmp; {after} "
                  f"mv {shlex.quote(self.status_file)}.tmp {shlex.quote(self.status_file)}; exec sleep 600")
        _open_runs.add(self)
        self._tmux("new-session", "-d", "-s", "m", "-x", str(width), "-y", str(height),
                   "sh", "-c", script)
        self.ports = {}

    # ---- terminal ----
    def _tmux(self, *args, check=True):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              check=check, capture_output=True, env=env, text=True)

    def screen(self):
        out = self._tmux("capture-pane", "-p", "-t", "m").stdout
        rows = out.split("\n")[:25]
        return [r.ljust(80) for r in rows] + [" " * 80] * (25 - len(rows))

    def text(self):
        return "\n".join(self.screen())

    def flat_text(self):
        """The screen as the program wrote it: rows that the terminal wrapped
        at the last column are joined again."""
        return self._tmux("capture-pane", "-p", "-J", "-t", "m").stdout

    def row(self, n):
        return self.screen()[n - 1]

    def cursor(self):
        out = self._tmux("display-message", "-p", "-t", "m", "#{cursor_y} #{cursor_x}").stdout
        y, x = out.split()
        return int(y) + 1, int(x) + 1

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "m", *keys)

    def literal(self, text):
        self._tmux("send-keys", "-t", "m", "-l", text)

    def pane_tty(self):
        """The terminal the program runs in, as its own path."""
        return self._tmux("display-message", "-p", "-t", "m", "#{pane_tty}").stdout.strip()

    def terminal_mode(self):
        """The terminal's settings now (termios.tcgetattr)."""
        import termios
        fd = os.open(self.pane_tty(), os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def wait_keyboard_mode(self, raw=True, timeout=10.0):
        """Until the program has (or, raw=False, has not) its terminal in keyboard mode."""
        import termios
        wait_until(lambda: bool(self.terminal_mode()[3] & termios.ICANON) != raw, timeout,
                   what="keyboard mode" if raw else "line mode")

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "m", "-x", str(width), "-y", str(height))

    def wait_screen(self, predicate, timeout=10.0, what="screen"):
        """Until predicate(rows) holds. A run that has ended draws nothing
        more: once the terminal has shown its last output (a grace time), a
        long wait fails at once with the exit status and standard error."""
        ended = []

        def check():
            if predicate(self.screen()):
                return True
            if self._ended():
                ended.append(time.monotonic())
                if ended[-1] - ended[0] > RUN_ENDED_GRACE:
                    raise AssertionError(f"the run ended ({self._end_status()}) before {what}; standard error:\n"
                                         f"{self.stderr()}\nscreen:\n{self.text()}")
            return False
        try:
            return wait_until(check, timeout, what=what)
        except AssertionError as e:
            if "the run ended" in str(e):
                raise
            raise AssertionError(f"timed out waiting for {what}; screen:\n" + self.text())

    def _ended(self):
        return os.path.exists(self.status_file)

    def _end_status(self):
        try:
            with open(self.status_file) as f:
                return "status " + f.read().strip()
        except OSError:
            return "status unknown"

    def wait_text(self, text, timeout=10.0):
        return self.wait_screen(lambda rows: text in self.flat_text(), timeout, repr(text))

    def pid(self):
        """The program's process id, once it runs."""
        def find():
            out = subprocess.run(["pgrep", "-f", "-x", f"{self.exe}( .*)?"],
                                 capture_output=True, text=True).stdout.split()
            mine = [p for p in out if self._in_session(p)]
            return mine[0] if mine else None
        return int(wait_until(find, what="program process"))

    def _end_leftovers(self, grace=3.0):
        """The run's processes that outlive its tmux server (one stopped by a
        test, or a sanitizer's exit stuck on a stopped thread) are killed: a
        leftover would spin or hold a port for the rest of the suite."""
        def left():
            return [int(p) for p in os.listdir("/proc") if p.isdigit() and self._in_session(p)]
        deadline = time.monotonic() + grace
        while (pids := left()) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _in_session(self, pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read()
        except OSError:
            return False
        return any(self.dir.encode() in v for v in env.split(b"\0"))

    # ---- ports ----
    def port(self, name, baudrate=38400):
        if name not in self.ports:
            link = self.links[name]
            wait_until(lambda: os.path.exists(link), what=f"{name} link")
            self.ports[name] = serial.Serial(link, baudrate=baudrate, timeout=0.2)
        return self.ports[name]

    def read_port(self, name, count, timeout=5.0):
        got = b""
        deadline = time.monotonic() + timeout
        p = self.port(name)
        while len(got) < count and time.monotonic() < deadline:
            got += p.read(count - len(got))
        return got

    def stderr(self):
        try:
            with open(os.path.join(self.dir, "stderr"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- end ----
    def exit_status(self, timeout=10.0):
        def read():
            try:
                with open(self.status_file) as f:
                    s = f.read().strip()
                return s or None
            except FileNotFoundError:
                return None
        return int(wait_until(read, timeout, what="program exit"))

    def running(self):
        return not os.path.exists(self.status_file)

    def close(self):
        for p in self.ports.values():
            try:
                p.close()
            except Exception:
                pass
        end_tmux_server(self)
        self._end_leftovers()
        _open_runs.discard(self)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def title(m):
    """The window title the program's terminal (the tmux pane) has now."""
    return m._tmux("display-message", "-p", "-t", "m", "#{pane_title}").stdout.rstrip("\n")


def speed_of(path):
    """The output speed a tty's settings hold (a termios B constant)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)[4]
    finally:
        os.close(fd)


def start_and_pass_help(monitor):
    """Waits for the help text, opens the ports, presses a key and waits for
    the separator. The ports are open before anything can be sent: opening a
    port flushes what waits in it, so a byte that came first would be lost."""
    monitor.wait_text("press any key")
    for name in monitor.links:
        monitor.port(name)
    monitor.keys("Space")
    monitor.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")


class JobShell(Monitor):
    """The program typed into an interactive shell with job control (and no
    line editing, so the shell leaves the terminal's settings alone), the way
    a user starts, stops and resumes it."""

    def __init__(self, com1="pty", com2="pty", background=False, width=80, height=25):
        self.dir = tempfile.mkdtemp(prefix="crosstap-e2e-")
        self.exe = EXE
        self.socket = "ct" + uuid.uuid4().hex[:10]
        self.links = {}
        self.ports = {}
        self.status_file = os.path.join(self.dir, "status")
        wiring = {}
        for name, value in (("COM1", com1), ("COM2", com2)):
            if value == "pty":
                link = os.path.join(self.dir, name.lower())
                self.links[name] = link
                value = "pty:" + link
            wiring["PC_" + name] = value
        _open_runs.add(self)
        self._tmux("new-session", "-d", "-s", "m", "-x", str(width), "-y", str(height),
                   "env", "PS1=$ ", "bash", "--norc", "--noprofile", "--noediting", "-i")
        wait_until(lambda: "$" in self.text(), what="shell prompt")
        self.found = self.terminal_mode()
        assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in wiring.items())
        self.type(f"env {assigns} {shlex.quote(self.exe)} 2>{shlex.quote(self.dir)}/stderr"
                  + (" &" if background else ""))

    def _ended(self):
        return False  # the shell goes on after the program: only a timeout ends a wait

    def type(self, line):
        self.literal(line)
        self.keys("Enter")

    def _program(self):
        if not hasattr(self, "_pid"):
            self._pid = self.pid()
        return self._pid

    def running(self):
        try:
            os.kill(self._program(), 0)
            return True
        except ProcessLookupError:
            return False

    def stopped(self):
        """The program is stopped (job control), as /proc tells."""
        try:
            with open(f"/proc/{self._program()}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        except FileNotFoundError:
            return False

    def exit_status(self, timeout=10.0):
        wait_until(lambda: not self.running(), timeout, what="program exit")
        self.type(f"echo $? > {shlex.quote(self.status_file)}")
        return super().exit_status(timeout)
