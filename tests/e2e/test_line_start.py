# SPDX-License-Identifier: MIT
"""What a peer sends before the program has set its line, and the line's word
length, against the built executable in a real terminal: a banner written
while the help waits for its key (or while SETUP asks its questions) shows
whole once the ports are open, with no overrun in the capture; a device keeps
what came during a run that never opened its ports for the next run; at 7
data bits the eighth bit is on neither side of the line."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, SEPARATOR, Monitor, PtyPair, start_and_pass_help  # noqa: E402

BANNER = b"BOOT BANNER v1.2\r\n"
COM1_BANNER = bytes(range(0x20, 0x60))  # 64 bytes, as hex pairs in the top window


def capture_rows(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]


def received(rows, port):
    return b"".join(bytes.fromhex(r[3]) for r in rows if r[1] == port and r[2] == "rx")


def bottom_text(m):
    return "".join(r.rstrip() for r in m.screen()[12:])


def top_text(m):
    return "".join(r.rstrip() for r in m.screen()[:11])


class EarlyBytesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-early-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def press_key_and_check(self, m, capture):
        m.keys("Space")
        m.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
        m.wait_screen(lambda rows: "BOOT BANNER v1.2" in bottom_text(m), timeout=10, what="the banner")
        want = "".join(f"{b:02X}" for b in COM1_BANNER)
        m.wait_screen(lambda rows: want in top_text(m), timeout=10, what="COM1's early bytes")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0, m.stderr())
        rows = capture_rows(capture)
        self.assertEqual([r for r in rows if r[2] in ("overrun", "drop", "missed")], [])
        self.assertEqual(received(rows, "COM2"), BANNER)
        self.assertEqual(received(rows, "COM1"), COM1_BANNER)

    def test_a_banner_sent_before_the_key_shows_whole(self):
        capture = os.path.join(self.work, "run.cap")
        with Monitor(env={"PC_CAPTURE": capture}) as m:
            m.wait_text("press any key")
            m.port("COM2").write(BANNER)
            m.port("COM1").write(COM1_BANNER)
            time.sleep(0.5)  # the program is still waiting for its key
            self.press_key_and_check(m, capture)

    def test_what_comes_during_setup_waits_for_the_monitor(self):
        capture = os.path.join(self.work, "setup.cap")
        exe = os.path.join(self.work, "crosstap")
        shutil.copy2(EXE, exe)
        answers = os.path.join(self.work, "answers")
        os.mkfifo(answers)
        # Held open both ways, so the shell's redirect does not wait for a writer.
        fifo = os.open(answers, os.O_RDWR)
        self.addCleanup(os.close, fifo)
        with Monitor(args=["SETUP"], exe=exe, env={"PC_CAPTURE": capture}, redirects=f"< {answers}") as m:
            m.wait_text("baud")  # SETUP asks; the ports are not open
            m.port("COM2").write(BANNER[:8])
            m.port("COM1").write(COM1_BANNER[:32])
            time.sleep(0.5)
            os.write(fifo, b"38400 0 8 1 38400 0 8 1\n")
            m.wait_text("press any key")
            m.port("COM2").write(BANNER[8:])
            m.port("COM1").write(COM1_BANNER[32:])
            time.sleep(0.5)
            self.press_key_and_check(m, capture)

    def test_a_device_keeps_what_came_for_the_next_run(self):
        """A run that ends before its ports are open takes nothing from a
        device: what the peer sent is the next run's."""
        import signal
        pty = PtyPair()
        self.addCleanup(pty.close)
        with Monitor(com1=pty.path, com2="loop") as m:
            m.wait_text("press any key")
            pty.write(COM1_BANNER)
            time.sleep(0.5)
            os.kill(m.pid(), signal.SIGTERM)
            self.assertEqual(m.exit_status(), 0, m.stderr())
        capture = os.path.join(self.work, "next.cap")
        with Monitor(com1=pty.path, com2="loop", env={"PC_CAPTURE": capture}) as m:
            m.wait_text("press any key")
            m.keys("Space")
            want = "".join(f"{b:02X}" for b in COM1_BANNER)
            m.wait_screen(lambda rows: want in top_text(m), timeout=10, what="the bytes of the run before")
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0, m.stderr())
        rows = capture_rows(capture)
        self.assertEqual(received(rows, "COM1"), COM1_BANNER)
        self.assertEqual([r for r in rows if r[2] == "overrun"], [])


class WordLengthTest(unittest.TestCase):
    """COM1 at 7E1: a peer's 0xFF shows as 7F, a typed e acute (0x82) goes out as 0x02."""

    def test_seven_data_bits_both_ways(self):
        work = tempfile.mkdtemp(prefix="crosstap-7e1-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "crosstap")
        shutil.copy2(EXE, exe)
        capture = os.path.join(work, "7e1.cap")
        with Monitor(args=["SETUP"], exe=exe, stdin_text="38400 2 7 1 38400 0 8 1\n",
                     env={"PC_CAPTURE": capture, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}) as m:
            start_and_pass_help(m)
            m.port("COM1").write(b"\xff\xc1")
            m.wait_screen(lambda rows: "7F41" in top_text(m), timeout=10, what="7F 41 in COM1's window")
            self.assertNotIn("FF", top_text(m))
            m.keys("Tab")
            m.literal("\u00e9")
            got = m.read_port("COM1", 2)
            self.assertEqual(got, b"\t\x02")
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0, m.stderr())
        rows = capture_rows(capture)
        self.assertIn(("COM1", "line", "38400 7E1"), [(r[1], r[2], r[3]) for r in rows])
        self.assertEqual(received(rows, "COM1"), b"\x7f\x41")
        self.assertEqual(b"".join(bytes.fromhex(r[3]) for r in rows if r[1] == "COM1" and r[2] == "tx"), b"\t\x02")


if __name__ == "__main__":
    unittest.main(verbosity=2)
