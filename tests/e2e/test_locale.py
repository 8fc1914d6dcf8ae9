# SPDX-License-Identifier: MIT
"""The screen follows the character set of the locale: UTF-8 as it was, the
C locale's ASCII and Latin-1 with their own glyphs, the separator from the
terminal's line-drawing set; keys typed at a Latin-1 terminal go out as their
code page 437 bytes."""
import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, SEPARATOR, Monitor, PtyPair, wait_until  # noqa: E402

SO, SI = "\x0e", "\x0f"  # how tmux shows a switch to the line-drawing set and back
GLYPHS = bytes([0x82, 0xF8, 0x9C, 0xE3, 0x41, 0xC4, 0xC9, 0xB0])  # e acute, degree, pound, pi, A, lines, shade


def pass_help(m):
    m.wait_text("press any key")
    m.port("COM2")
    m.keys("Space")


class AsciiLocaleTest(unittest.TestCase):
    def test_c_locale_sends_ascii_and_line_drawing(self):
        m = Monitor(env={"LANG": "C", "LC_ALL": "C"})
        self.addCleanup(m.close)
        pass_help(m)
        rows = lambda: m._tmux("capture-pane", "-p", "-e", "-t", "m").stdout.split("\n")  # noqa: E731
        wait_until(lambda: rows()[11].startswith(SO + "q" * 79), what="separator from the line-drawing set")
        m.port("COM2").write(GLYPHS)
        want = "e" + SO + "f}{" + SI + "A" + SO + "qla"  # e acute as its plain letter
        row = lambda: re.sub(r"\x1b\[[0-9;]*m", "", rows()[12]).rstrip().lstrip(SI)  # noqa: E731
        # The bytes arrive at the line's rate: wait for the last one, then compare.
        wait_until(lambda: row().endswith("la") or len(row()) >= len(want), what="glyphs")
        self.assertEqual(row(), want)
        self.assertTrue(all(ord(ch) < 0x80 for ch in m.flat_text()), "nothing but ASCII on the screen")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def test_a_locale_not_installed_is_the_c_locale(self):
        """The C library falls back to C for a locale it does not have: so does the picture."""
        installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        for env in ({"LC_ALL": "xx_YY.BOGUS"}, {"LC_ALL": "", "LC_CTYPE": "", "LANG": "en_US.ISO-8859-1"}):
            if env.get("LANG", "") in installed:
                continue
            with self.subTest(env=env):
                m = Monitor(env=env)
                self.addCleanup(m.close)
                pass_help(m)
                rows = lambda: m._tmux("capture-pane", "-p", "-e", "-t", "m").stdout.split("\n")  # noqa: E731
                wait_until(lambda: rows()[11].startswith(SO + "q" * 79), what="separator from the line-drawing set")
                self.assertTrue(all(ord(ch) < 0x80 for ch in m.flat_text()), "nothing but ASCII on the screen")
                m.keys("Escape")
                self.assertEqual(m.exit_status(), 0)

    def test_utf8_locale_unchanged(self):
        m = Monitor(env={"LC_ALL": "C.UTF-8"})
        self.addCleanup(m.close)
        pass_help(m)
        m.wait_screen(lambda r: r[11].startswith(SEPARATOR), what="separator")
        m.port("COM2").write(GLYPHS)
        m.wait_screen(lambda r: r[12].startswith(GLYPHS.decode("cp437")), what="glyphs")


def latin1_locale(folder):
    """A Latin-1 locale made for the test (LOCPATH), or None."""
    localedef = shutil.which("localedef")
    if not localedef:
        return None
    path = os.path.join(folder, "en_US.ISO-8859-1")
    subprocess.run([localedef, "-i", "en_US", "-f", "ISO-8859-1", path], capture_output=True)
    return "en_US.ISO-8859-1" if os.path.isdir(path) else None


def cells(stream):
    """The glyphs a stream of frames draws, in order, as Latin-1 text with
    the line-drawing ones in brackets (cursor moves and attributes left out)."""
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", bytes(stream))
    out, dec = "", False
    for part in re.split(rb"(\x1b\([0B])", text):
        if part in (b"\x1b(0", b"\x1b(B"):
            dec = part == b"\x1b(0"
        elif part:
            out += ("[" + part.decode("latin-1") + "]") if dec else part.decode("latin-1")
    return out.replace("][", "")


class Latin1LocaleTest(unittest.TestCase):
    """A Latin-1 terminal, seen byte by byte on a pty of the test's own (tmux
    itself takes only UTF-8 from a pane)."""

    def test_latin1_bytes_and_line_drawing(self):
        folder = tempfile.mkdtemp(prefix="crosstap-locale-")
        self.addCleanup(shutil.rmtree, folder, True)
        name = latin1_locale(folder)
        if not name:
            self.skipTest("localedef cannot make a Latin-1 locale")
        peer = PtyPair()
        self.addCleanup(peer.close)
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))

        def controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = dict(os.environ, TERM="xterm", LC_ALL=name, LOCPATH=folder, PC_COM1="loop", PC_COM2=peer.path)
        p = subprocess.Popen([EXE], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                             preexec_fn=controlling, env=env)
        os.close(slave)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = bytearray()

        def read_until(pred, timeout=20):
            deadline = time.monotonic() + timeout
            while not pred() and time.monotonic() < deadline:
                if not select.select([master], [], [], 0.1)[0]:
                    continue
                try:
                    seen.extend(os.read(master, 4096))
                except OSError:
                    break
            return pred()

        self.assertTrue(read_until(lambda: b"press any key" in seen), seen)
        os.write(master, b" ")
        self.assertTrue(read_until(lambda: b"\x1b(0" + b"q" * 79 in seen), bytes(seen[-400:]))
        mark = len(seen)
        peer.write(GLYPHS + b"END")
        self.assertTrue(read_until(lambda: cells(seen[mark:]).endswith("END")), bytes(seen[mark:]))
        self.assertEqual(cells(seen[mark:]), "\xe9\xb0\xa3[{]A[qla]END")
        self.assertNotIn(b"\xe2\x94", bytes(seen))  # no UTF-8 box drawing anywhere
        peer.read_all(settle=0.1)
        os.write(master, b"\xe9\xfcx")  # keys typed at a Latin-1 terminal: e acute, u umlaut
        self.assertEqual(peer.read_all(settle=1.0), b"\x82\x81x")
        os.write(master, b"\x1b")
        read_until(lambda: p.poll() is not None, 10)
        self.assertEqual(p.wait(timeout=20), 0)
        os.close(master)


if __name__ == "__main__":
    unittest.main(verbosity=2)
