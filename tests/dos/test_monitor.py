# SPDX-License-Identifier: MIT
"""CROSSTAP.COM in DOSBox beside the program on our own machine: the same
start screen, and after the same bytes on both lines (COM1 as hex pairs,
COM2 as characters) the same 80x25 cells, at 38400 baud and at the other
line settings below."""
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "e2e"))
import dosbox  # noqa: E402
from harness import EXE, SEPARATOR, Monitor, start_and_pass_help, wait_until  # noqa: E402

FAST = (38400, 38400, 0, 0, 8, 8, 1, 1)


def com2_text(rng, length):
    """Lines of characters that both screens show as glyphs, with line ends
    and bytes below 10 (which the monitor does not show) among them."""
    shown = [*range(0x20, 0x7F), *range(0x80, 0xFF)]
    out = bytearray()
    while len(out) < length:
        for _ in range(rng.randrange(1, 120)):
            out.append(rng.choice(shown) if rng.random() > 0.03 else rng.randrange(0, 10))
        out += b"\r\n"
    return bytes(out[:length])


def programs(work, words):
    """Copies of our executable and of CROSSTAP.COM holding these settings."""
    exe = os.path.join(work, "crosstap")
    shutil.copy2(EXE, exe)
    dosbox.set_block(exe, words)
    com = os.path.join(work, "CROSSTAP.COM")
    shutil.copy(os.path.join(dosbox.DOS_DIR, "CROSSTAP.COM"), com)
    dosbox.set_block(com, words)
    return exe, com


def settled(read, what, timeout=30.0, quiet=1.0):
    """The screen once it has not changed for `quiet` seconds."""
    last, since = None, time.monotonic()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
        time.sleep(0.2)
    raise AssertionError(f"{what} never settled")


class OtherSettings(unittest.TestCase):
    """Both lines after the same bytes, at settings other than 8N1."""
    CASES = [("9600 7E1", (9600, 9600, 2, 2, 7, 7, 1, 1)),
             ("19200 8N2", (19200, 19200, 0, 0, 8, 8, 2, 2))]

    def test_cases(self):
        rng = random.Random(2400)
        com1 = bytes(rng.randrange(256) for _ in range(1200))
        com2 = com2_text(rng, 1200)
        full1, full2 = com1, com2
        for name, words in self.CASES:
            # A line of fewer data bits carries no more of each byte: ours
            # (as a real UART) keeps only those, DOSBox's UART passes all
            # eight. So COM1 gets its bytes cut to the word, and COM2 only
            # the characters that fit in it (cut ones could be controls).
            com1 = bytes(b & (0xFF >> (8 - words[4])) for b in full1)
            com2 = bytes(b for b in full2 if b >> words[5] == 0)
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                exe, com = programs(work, words)
                with Monitor(exe=exe) as m:
                    start_and_pass_help(m)
                    m.port("COM1").write(com1)
                    m.port("COM2").write(com2)
                    ours = settled(m.screen, "our screen")
                self.assertTrue(ours[0].strip() and ours[12].strip(), "both windows hold text")
                with dosbox.DosBox([com, "GLYPHS.COM"], glyphs=True, autoexec=["CROSSTAP.COM"]) as box:
                    box.wait_screen(lambda rows: any(r.startswith("press any key") for r in rows),
                                    what="help text")
                    box.line(1), box.line(2)
                    box.keys("space")
                    box.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
                    box.line(1).sendall(com1)
                    box.line(2).sendall(com2)
                    self.assertEqual(settled(box.screen, "DOSBox screen", timeout=60), ours)


class MonitorBesideOurs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(1991)
        cls.com1 = bytes(rng.randrange(256) for _ in range(4000))
        cls.com2 = com2_text(rng, 3840)
        cls.work = tempfile.mkdtemp(prefix="crosstap-dos-monitor-")
        exe, com = programs(cls.work, FAST)
        with Monitor(exe=exe) as m:
            start_and_pass_help(m)
            cls.our_start = m.screen()
            m.port("COM1").write(cls.com1)
            m.port("COM2").write(cls.com2)
            cls.our_end = settled(m.screen, "our screen")
        cls.box = dosbox.DosBox([com, "GLYPHS.COM"], glyphs=True, autoexec=["CROSSTAP.COM"])

    @classmethod
    def tearDownClass(cls):
        cls.box.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_start_screen(self):
        box = self.box
        help_rows = box.wait_screen(lambda rows: any(r.startswith("press any key") for r in rows),
                                    what="help text")
        for line in ("CROSSTAP 1.0 - watch and talk to two serial lines at once",
                     "CROSSTAP setup  <-- to change communcation parameters",
                     "While running:", "    TAB   - toggles between windows",
                     "    ESC   - terminates CROSSTAP"):
            self.assertIn(line.ljust(80), help_rows)
        box.line(1), box.line(2)
        box.keys("space")
        rows = box.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
        self.assertEqual(rows, self.our_start)

    def test_b_both_lines_shown(self):
        box = self.box
        box.line(1).sendall(self.com1)
        box.line(2).sendall(self.com2)
        rows = settled(box.screen, "DOSBox screen", timeout=60)
        self.assertEqual(rows, self.our_end)
        # Not a blank screen that happens to agree: the last bytes are there.
        self.assertIn(self.com1[-8:].hex().upper(), "".join(rows[:11]))


if __name__ == "__main__":
    unittest.main()
