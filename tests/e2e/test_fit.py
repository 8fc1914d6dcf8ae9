# SPDX-License-Identifier: MIT
"""The terminal is checked before the banner: one that cannot address its
cursor is refused in one line, one smaller than 80x25 is asked to grow and,
if it does not, told what the monitor needs, wrapped to its width."""
import fcntl
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, start_and_pass_help, wait_until  # noqa: E402

RESIZE_REQUEST = b"\x1b[8;25;80t"


class CursorAddressingTest(unittest.TestCase):
    def refused(self, env):
        m = Monitor(env=env)
        self.addCleanup(m.close)
        self.assertEqual(m.exit_status(), 2)
        err = m.stderr().strip().splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertIn("cannot address its cursor", err[0])
        self.assertNotIn("press any key", m.flat_text())
        self.assertNotIn("\x1b", m.flat_text())
        return err[0]

    def test_dumb_terminal_is_refused(self):
        self.assertIn("TERM=dumb", self.refused({"TERM": "dumb"}))

    def test_entry_without_cup_is_refused(self):
        tic = shutil.which("tic")
        if not tic:
            self.skipTest("no tic to compile a terminfo entry")
        folder = tempfile.mkdtemp(prefix="crosstap-terminfo-")
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(folder, "nocup.src")
        with open(source, "w") as f:
            f.write("nocup|a glass terminal without cursor addressing,\n\tam, cols#80, lines#25, bel=^G, cr=\\r,\n")
        subprocess.run([tic, "-x", "-o", folder, source], check=True, capture_output=True)
        self.refused({"TERM": "nocup", "TERMINFO": folder})

    def test_terminals_with_cup_run(self):
        for term in ("xterm", "vt100", "screen", "linux"):
            with self.subTest(term=term):
                m = Monitor(env={"TERM": term})
                try:
                    start_and_pass_help(m)
                    m.keys("Escape")
                    self.assertEqual(m.exit_status(), 0)
                finally:
                    m.close()


class SmallTerminalTest(unittest.TestCase):
    def test_small_terminal_is_told_before_the_banner_wrapped(self):
        m = Monitor(width=40, height=20)
        self.addCleanup(m.close)
        m.wait_text("press any key")
        wait_until(lambda: "80x25" in m.stderr(), what="size notice")
        err = [line for line in m.stderr().splitlines() if not line.startswith("COM")]
        text = " ".join(err)
        self.assertIn("needs an 80x25 terminal", text)
        self.assertIn("40x20", text)
        self.assertGreater(len(err), 1)
        self.assertTrue(all(len(line) <= 40 for line in err), err)
        m.keys("Space")  # the in-run notice wraps too
        m.wait_screen(lambda r: r[0].rstrip() == "crosstap needs an 80x25 terminal (now" and
                      r[1].rstrip() == "40x20)", what="wrapped notice")
        m.resize(80, 25)
        m.wait_screen(lambda r: r[11].startswith("\u2500" * 79), what="picture back")

    def test_notice_wraps_on_a_very_narrow_terminal(self):
        m = Monitor(width=12, height=10)
        self.addCleanup(m.close)
        m.wait_text("press any key")
        m.keys("Space")
        want = ["crosstap", "needs an", "80x25", "terminal", "(now 12x10)"]
        m.wait_screen(lambda r: [row.rstrip() for row in r[:5]] == want, what="notice on five rows")

    def test_full_size_terminal_hears_nothing(self):
        m = Monitor()
        self.addCleanup(m.close)
        start_and_pass_help(m)
        self.assertNotIn("80x25", m.stderr())


class GrowingTerminalTest(unittest.TestCase):
    """A terminal that honours the window-size request: the program starts
    without a word about its size."""

    def test_terminal_that_grows_gets_no_notice(self):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 20, 60, 0, 0))
        work = tempfile.mkdtemp(prefix="crosstap-grow-")
        self.addCleanup(shutil.rmtree, work, True)
        err_path = os.path.join(work, "stderr")

        def controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        with open(err_path, "w") as err:
            p = subprocess.Popen([EXE], stdin=slave, stdout=slave, stderr=err, preexec_fn=controlling,
                                 env=dict(os.environ, TERM="xterm", PC_COM1="loop", PC_COM2="loop"))
        os.close(slave)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = b""
        deadline = time.monotonic() + 20
        asked = False
        while time.monotonic() < deadline and b"press any key" not in seen:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            seen += chunk
            if not asked and RESIZE_REQUEST in seen:
                asked = True
                fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.assertTrue(asked, seen)
        self.assertIn(b"press any key", seen)
        os.write(master, b"\x1b")  # the key wait
        time.sleep(0.3)
        os.write(master, b"\x1b")  # ESC ends the monitor
        end = time.monotonic() + 20
        while p.poll() is None and time.monotonic() < end:
            try:
                os.read(master, 4096)
            except OSError:
                break
        self.assertEqual(p.wait(timeout=20), 0)
        os.close(master)
        with open(err_path) as f:
            self.assertNotIn("80x25", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
