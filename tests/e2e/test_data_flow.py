# SPDX-License-Identifier: MIT
"""Data that must neither stall nor be lost on its way through the monitor:
bytes it drops, long pastes, unpaced wires, lag after host stalls and the
receiver's pace, against the built executable in a real terminal."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, start_and_pass_help, wait_until  # noqa: E402

SETBLOCK = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "setblock.py")


class ExeCopy:
    """A copy of the executable with its own line settings."""

    def __init__(self, baud1, baud2):
        self.dir = tempfile.mkdtemp(prefix="crosstap-data-")
        self.path = os.path.join(self.dir, "crosstap")
        shutil.copy2(os.environ.get("CROSSTAP_EXE", "build/crosstap"), self.path)
        subprocess.run([sys.executable, SETBLOCK, self.path, str(baud1), str(baud2)], check=True)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def bottom_text(m):
    return "".join(r.rstrip() for r in m.screen()[12:])


class DroppedBytesTest(unittest.TestCase):
    """COM2 drops bytes 0-9 without drawing; what follows them must still show."""

    def test_text_after_dropped_bytes_shows(self):
        cases = [(pacing, payload, want) for pacing in ("on", "off")
                 for payload, want in ((b"\tQ0", "Q0"), (b"\x07" * 30 + b"bell", "bell"))]
        for pacing, payload, want in cases:
            with self.subTest(pacing=pacing, want=want), Monitor(env={"PC_PACING": pacing}) as m:
                start_and_pass_help(m)
                m.port("COM2", 2400).write(payload)
                m.wait_screen(lambda r: want in bottom_text(m), timeout=8, what=repr(want))


class LongPasteTest(unittest.TestCase):
    """A paste far longer than the key buffer: the terminal holds the rest."""

    def test_ten_thousand_characters_leave_complete_and_in_order(self):
        exe = ExeCopy(2400, 38400)
        self.addCleanup(exe.close)
        text = "".join(chr(ord("a") + i % 26) if i % 7 else chr(ord("0") + i % 10)
                       for i in range(10000))
        with Monitor(exe=exe.path) as m:
            start_and_pass_help(m)
            com2 = m.port("COM2", 38400)
            paste = os.path.join(m.dir, "paste")
            with open(paste, "w") as f:
                f.write(text)
            m._tmux("load-buffer", paste)
            m._tmux("paste-buffer", "-t", "m")
            got = m.read_port("COM2", len(text), timeout=60)
            self.assertEqual(len(got), len(text))
            self.assertEqual(got.decode(), text)


class UnpacedFloodTest(unittest.TestCase):
    """With pacing off a flooding peer refills the FIFO at once; the program
    must still get its turns, so a termination request ends the run."""

    def test_sigterm_under_a_flood_of_both_lines(self):
        import signal
        with Monitor(env={"PC_PACING": "off"}) as m:
            start_and_pass_help(m)
            pid = m.pid()
            floods = [subprocess.Popen(["dd", "if=/dev/zero", "of=" + m.links[name], "bs=65536"],
                                       stderr=subprocess.DEVNULL) for name in ("COM1", "COM2")]
            time.sleep(1.0)
            start = time.monotonic()
            os.kill(pid, signal.SIGTERM)
            def ended():
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        return f.read().split(") ")[1][0] == "Z"
                except OSError:  # reaped already
                    return True
            try:
                wait_until(ended, timeout=3.0, interval=0.005, what="the run to end")
            finally:
                took = time.monotonic() - start
                for f in floods:
                    f.kill()
                    f.wait()
            print(f"SIGTERM under an unpaced flood of both lines: ended after {1000 * took:.0f} ms",
                  file=sys.stderr)
            self.assertEqual(m.exit_status(), 0)


class PaceTest(unittest.TestCase):
    """The receiver against the line: never faster, and after a stall of the
    host it makes up what the stall held back."""

    def test_burst_takes_the_line_time_whatever_wakes_the_machine(self):
        import random
        import threading
        for run in range(3):
            with self.subTest(run=run), Monitor() as m:
                start_and_pass_help(m)
                com1, com2 = m.port("COM1", 2400), m.port("COM2", 2400)
                stop = threading.Event()
                rng = random.Random(run)

                def poke():  # keys and the other line wake the machine at odd times
                    while not stop.wait(rng.uniform(0.003, 0.05)):
                        if rng.random() < 0.5:
                            com2.write(b"\x07")
                        else:
                            m.literal("x")
                noise = threading.Thread(target=poke)
                start = time.monotonic()
                com1.write(bytes([0x11]) * 959 + b"\xAB")  # 4 s at 2400 baud
                noise.start()
                try:
                    m.wait_screen(lambda r: "AB" in "".join(r[:11]), timeout=20, what="last byte")
                finally:
                    took = time.monotonic() - start
                    stop.set()
                    noise.join()
                print(f"960 bytes at 2400 baud on screen after {took:.2f} s", file=sys.stderr)
                self.assertGreaterEqual(took, 959 / 240 - 0.05)

    def test_screen_catches_up_after_host_stalls(self):
        import signal
        exe = ExeCopy(2400, 38400)
        self.addCleanup(exe.close)
        with Monitor(exe=exe.path) as m:
            start_and_pass_help(m)
            pid = m.pid()
            com2 = m.port("COM2", 38400)
            rate, chunk, seconds = 3840, 48, 9.0
            text = bytes(ord("a") + i % 26 for i in range(int(rate * seconds) // chunk * chunk))
            text = text[:-5] + b"<END>"
            start = time.monotonic()
            next_stall = start + 1.5
            for i in range(0, len(text), chunk):
                com2.write(text[i:i + chunk])
                now = time.monotonic()
                if now >= next_stall:  # the host stops the machine for 150 ms
                    os.kill(pid, signal.SIGSTOP)
                    time.sleep(0.15)
                    os.kill(pid, signal.SIGCONT)
                    next_stall += 1.5
                time.sleep(max(0.0, start + (i + chunk) / rate - time.monotonic()))
            sent = time.monotonic()
            m.wait_screen(lambda r: "<END>" in bottom_text(m), timeout=30, what="last bytes")
            lag = time.monotonic() - sent
            print(f"38400 baud at line rate, five 150 ms stalls: screen {1000 * lag:.0f} ms behind",
                  file=sys.stderr)
            self.assertLess(lag, 0.3)  # without catching up: 750 ms, the stalls added up


if __name__ == "__main__":
    unittest.main(verbosity=2)
