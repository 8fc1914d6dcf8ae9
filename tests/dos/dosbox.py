# SPDX-License-Identifier: MIT
"""Runs .COM programs of the real-PC build in DOSBox: its serial lines as TCP
servers on free ports (the test connects as each line's far end), a private
X display when the screen is to be read or keys typed, and the screen read
cell by cell against the glyphs that DOSBox itself draws."""
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

from PIL import Image  # python3-pil

DOS_DIR = os.environ.get("CROSSTAP_DOS_DIR", os.path.join(os.getcwd(), "build", "dos"))
MARKER = b"~EXE^DATA^" + b"MARKER~\0"  # in two parts, so this file never holds it
ROWS, COLS, CELL_W, CELL_H = 25, 80, 8, 16
GLYPH_ROW = 2  # the glyph sheet puts code N at cell N of the screen from row 2


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_block(path, words):
    """Writes the eight words of the setup block into an executable file."""
    with open(path, "r+b") as f:
        data = f.read()
        at = data.find(MARKER)
        assert at >= 0 and data.find(MARKER, at + 1) < 0, "marker not found exactly once"
        f.seek(at + len(MARKER))
        f.write(struct.pack("<2H6h", *words))


def block_words(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(MARKER)
    assert at >= 0 and data.find(MARKER, at + 1) < 0, "marker not found exactly once"
    return struct.unpack("<2H6h", data[at + len(MARKER):at + 34])


class Display:
    """A private Xvfb. Its number is held under a lock of the tests' own until
    the server has ended: a server that is ending removes its socket file, so
    a number is never handed on while its last server may still do so."""

    FIRST, COUNT = 200, 200
    # -noreset: by default the server starts afresh whenever its last client
    # leaves, and a client that connects meanwhile (DOSBox, after an early
    # look for its window) is turned away.

    def __init__(self):
        self.errors = tempfile.TemporaryFile()
        for number in range(self.FIRST, self.FIRST + self.COUNT):
            lock = open(os.path.join(tempfile.gettempdir(), f"crosstap-display-{number}.lock"), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            if self._start(number):
                self.lock = lock
                self.name = f":{number}"
                return
            lock.close()
        raise AssertionError("no free X display")

    def _start(self, number):
        """Starts Xvfb at number; false when that number is another server's."""
        if os.path.exists(f"/tmp/.X{number}-lock"):
            return False
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.errors)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            ready = f.readline().strip()  # written once the server takes clients
        if ready:
            return True
        self.proc.wait()
        return False

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.lock.close()


def cell_key(pixels, width, row, col):
    """One cell as 16 bytes of lit pixels, one byte a scan line."""
    key = bytearray(CELL_H)
    for y in range(CELL_H):
        base = ((row * CELL_H + y) * width + col * CELL_W) * 3
        bits = 0
        for x in range(CELL_W):
            p = base + x * 3
            if pixels[p] + pixels[p + 1] + pixels[p + 2] > 192:
                bits |= 0x80 >> x
        key[y] = bits
    return bytes(key)


def decode_cell(glyphs, key):
    code = glyphs.get(key)
    if code is not None:
        return code
    # The blinking cursor lights the lowest scan lines of its cell.
    top = key[:13]
    matches = [c for k, c in glyphs.items() if k[:13] == top]
    return matches[0] if len(matches) == 1 or (matches and top == bytes(13)) else ord("?")


class DosBox:
    """One DOSBox run. programs: .COM files copied into drive C; autoexec: the
    commands after changing to C:; files: more files for drive C; serial: the
    two [serial] values ('nullmodem' gets a free TCP port); screen: a private
    display (else SDL's dummy video, and no keys); machine: DOSBox's kind of
    PC (its video adapter)."""

    def __init__(self, programs, autoexec, files=None, serial=("nullmodem", "nullmodem"),
                 screen=True, glyphs=False, machine="svga_s3"):
        self.dir = tempfile.mkdtemp(prefix="crosstap-dos-")
        self.drive = os.path.join(self.dir, "c")
        self.captures = os.path.join(self.dir, "captures")
        os.makedirs(self.drive)
        os.makedirs(self.captures)
        for p in programs:
            shutil.copy(os.path.join(DOS_DIR, p) if not os.path.isabs(p) else p, self.drive)
        for name, data in (files or {}).items():
            with open(os.path.join(self.drive, name), "wb") as f:
                f.write(data)
        self.ports = []
        lines = []
        for n, value in enumerate(serial, 1):
            if value == "nullmodem":
                port = free_port()
                self.ports.append(port)
                value = f"nullmodem port:{port} transparent:1"
            else:
                self.ports.append(None)
            lines.append(f"serial{n}={value}")
        commands = (["GLYPHS.COM"] if glyphs else []) + list(autoexec)
        conf = os.path.join(self.dir, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "[sdl]", "fullscreen=false", "output=surface",
                "[dosbox]", "memsize=16", f"machine={machine}", f"captures={self.captures}",
                "[render]", "frameskip=0", "aspect=false", "scaler=none",
                "[cpu]", "core=normal", "cycles=fixed 20000",
                "[mixer]", "nosound=true", "[speaker]", "pcspeaker=false",
                "[serial]", *lines,
                "[autoexec]", f"mount c {self.drive}", "c:", *commands, ""]))
        self.display = None
        self.proc = None
        self.log = None
        self.sockets = {}
        try:
            self._start(conf, screen, glyphs)
        except BaseException:
            self.close()
            raise

    def _start(self, conf, screen, glyphs):
        self.display = Display() if screen else None
        env = dict(os.environ, HOME=self.dir)
        if self.display:
            env.update(DISPLAY=self.display.name, SDL_VIDEODRIVER="x11")
        else:
            env["SDL_VIDEODRIVER"] = "dummy"
        env.pop("XAUTHORITY", None)
        self.env = env
        self.log = open(os.path.join(self.dir, "dosbox.log"), "wb")
        self.proc = subprocess.Popen(["dosbox", "-conf", conf], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.window = None
        self.glyphs = None
        if glyphs:
            self._learn_glyphs()

    # ---- serial lines ----
    def line(self, n):
        """The far end of COMn, connected once."""
        if n not in self.sockets:
            port = self.ports[n - 1]
            def connect():
                try:
                    return socket.create_connection(("127.0.0.1", port), timeout=1)
                except OSError:
                    return None
            s = wait_until(connect, what=f"COM{n} listening")
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sockets[n] = s
        return self.sockets[n]

    def read_line(self, n, count, timeout=10.0):
        s = self.line(n)
        s.settimeout(0.2)
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            try:
                chunk = s.recv(count - len(got))
            except socket.timeout:
                continue
            if not chunk:
                break
            got += chunk
        return got

    def quiet_line(self, n, settle=0.5):
        """What else came out of COMn within settle seconds."""
        s = self.line(n)
        s.settimeout(settle)
        try:
            return s.recv(4096)
        except socket.timeout:
            return b""

    # ---- keys and screen ----
    def _xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              check=True).stdout

    def log_text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def _focus(self):
        if self.window is None:
            def find():
                if self.proc.poll() is not None:
                    self.display.errors.seek(0)
                    raise AssertionError("DOSBox ended:\n" + self.log_text() + f"\nXvfb {self.display.name}:\n"
                                         + self.display.errors.read().decode(errors="replace"))
                return subprocess.run(["xdotool", "search", "--name", "DOSBox"], env=self.env,
                                      capture_output=True, text=True).stdout.split()
            out = wait_until(find, what="DOSBox window")
            self.window = out[0]
            self._xdotool("windowfocus", "--sync", self.window)

    def keys(self, *names):
        self._focus()
        self._xdotool("key", "--delay", "80", *names)

    def type(self, text):
        self._focus()
        self._xdotool("type", "--delay", "80", text)

    def shot(self):
        """The screen as DOSBox draws it: its own capture key writes the next frame."""
        self._focus()
        before = set(os.listdir(self.captures))
        def new_file():
            fresh = [f for f in set(os.listdir(self.captures)) - before if f.endswith(".png")]
            return fresh[0] if fresh else None
        name = None
        for _ in range(20):  # a key pressed while DOSBox starts up may go unseen
            self._xdotool("key", "ctrl+F5")
            try:
                name = wait_until(new_file, timeout=1.0, what="screenshot")
                break
            except AssertionError:
                self._xdotool("windowfocus", "--sync", self.window)
        assert name, "no screenshot"
        path = os.path.join(self.captures, name)
        def load():
            try:
                with Image.open(path) as im:
                    return im.convert("RGB")
            except (OSError, SyntaxError):
                return None
        image = wait_until(load, what="screenshot written")
        os.unlink(path)
        assert image.size == (COLS * CELL_W, ROWS * CELL_H), image.size
        return image

    def _learn_glyphs(self):
        def sheet():
            image = self.shot()
            pixels, width = image.tobytes(), image.size[0]
            a = (GLYPH_ROW - 1) * COLS + ord("A")
            return image if cell_key(pixels, width, a // COLS, a % COLS) != bytes(CELL_H) else None
        image = wait_until(sheet, what="glyph sheet")
        pixels, width = image.tobytes(), image.size[0]
        glyphs = {}
        # The first code of a shape wins: the blank is a space, not 0 or 255.
        for code in [0x20, *range(0x21, 0x7F), *range(0x80, 0xFF), *range(0, 0x20), 0x7F, 0xFF]:
            at = (GLYPH_ROW - 1) * COLS + code
            glyphs.setdefault(cell_key(pixels, width, at // COLS, at % COLS), code)
        self.glyphs = glyphs
        self.keys("Return")  # the sheet ends on a key; the next command runs

    def cells(self):
        """25 rows of 80 code page 437 codes."""
        image = self.shot()
        pixels, width = image.tobytes(), image.size[0]
        return [bytes(decode_cell(self.glyphs, cell_key(pixels, width, r, c)) for c in range(COLS))
                for r in range(ROWS)]

    def screen(self):
        """The screen as text, code page 437 shown as Unicode."""
        return [row.decode("cp437") for row in self.cells()]

    def wait_screen(self, predicate, timeout=20.0, what="screen"):
        last = []
        def check():
            last[:] = self.screen()
            return predicate(last)
        try:
            wait_until(check, timeout, interval=0.2, what=what)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; screen:\n" + "\n".join(last))
        return last

    # ---- end ----
    def wait_exit(self, timeout=30.0):
        return self.proc.wait(timeout)

    def file(self, name):
        with open(os.path.join(self.drive, name), "rb") as f:
            return f.read()

    def close(self):
        for s in self.sockets.values():
            s.close()
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.log:
            self.log.close()
        if self.display:
            self.display.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
