"""CROSSTAP.COM in DOSBox beside the program on our own machine: the same
start screen, and after the same bytes on both lines at 38400 baud (COM1
as hex pairs, COM2 as characters) the same 80x25 cells."""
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


class MonitorBesideOurs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(1991)
        cls.com1 = bytes(rng.randrange(256) for _ in range(4000))
        cls.com2 = com2_text(rng, 3840)
        cls.work = tempfile.mkdtemp(prefix="crosstap-dos-monitor-")
        exe = os.path.join(cls.work, "crosstap")
        shutil.copy2(EXE, exe)
        dosbox.set_block(exe, FAST)
        com = os.path.join(cls.work, "CROSSTAP.COM")
        shutil.copy(os.path.join(dosbox.DOS_DIR, "CROSSTAP.COM"), com)
        dosbox.set_block(com, FAST)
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
