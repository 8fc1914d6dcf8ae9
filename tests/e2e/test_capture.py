# SPDX-License-Identifier: MIT
"""PC_CAPTURE end to end: both lines fed at 38400 while keys are typed, every
byte both ways in the capture, in order, on one timeline; then the capture
replayed into a fresh run gives the same picture."""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, start_and_pass_help, wait_until  # noqa: E402

CHAR_S = 10 / 38400  # one 8N1 character at 38400 baud
COUNT = 1500         # bytes each peer sends


def com1_bytes():
    return bytes(i % 256 for i in range(COUNT))


def com2_bytes():
    return bytes(33 + i % 90 for i in range(COUNT))


def expected_com1():
    """COM1's window after COUNT bytes: 40 hex pairs a row, the last 11 rows."""
    cells = "".join(f"{b:02X}" for b in com1_bytes())
    rows = [cells[i:i + 80] for i in range(0, len(cells), 80)]
    return [r.ljust(80) for r in rows[-11:]]


def parse_time(stamp):
    """2026-12-23T19:45:01.123456Z as seconds (the date is the same all run)."""
    assert stamp.endswith("Z"), stamp
    hms = stamp[11:-1]
    h, m, s = hms.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def read_capture(path):
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", "the file ends with a whole line"
    return lines[0], [line.split("\t") for line in lines[1:-1]]


def stream(rows, port, what):
    """The bytes of one port and direction, in the file's order, and each
    line's time and count."""
    data, bursts = b"", []
    for r in rows:
        if r[1] == port and r[2] == what:
            chunk = bytes.fromhex(r[3])
            data += chunk
            bursts.append((parse_time(r[0]), len(chunk)))
    return data, bursts


def feed(port, data, chunk=200):
    for i in range(0, len(data), chunk):
        port.write(data[i:i + chunk])
        time.sleep(chunk * CHAR_S * 0.8)


def settled(monitor, quiet=0.6, timeout=30):
    """The screen once it has not changed for a while."""
    last, since = None, time.monotonic()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = monitor.screen()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
        time.sleep(0.05)
    raise AssertionError("the screen never settled:\n" + "\n".join(last))


class CaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="crosstap-capture-")
        cls.exe = os.path.join(cls.work, "crosstap")
        shutil.copy2(EXE, cls.exe)
        # SETUP stores both lines at 38400 8N1, then runs the monitor.
        with Monitor(args=["SETUP"], exe=cls.exe, stdin_text="38400 0 8 1 38400 0 8 1\n") as m:
            start_and_pass_help(m)
            m.keys("Escape")
            assert m.exit_status() == 0, m.stderr()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_fed(self, capture):
        """Both peers feed their line while keys are typed; returns the
        settled screen and what each peer received."""
        with Monitor(exe=self.exe, env={"PC_CAPTURE": capture}) as m:
            start_and_pass_help(m)
            com1, com2 = m.port("COM1"), m.port("COM2")
            feeders = [threading.Thread(target=feed, args=(com1, com1_bytes())),
                       threading.Thread(target=feed, args=(com2, com2_bytes()))]
            for t in feeders:
                t.start()
            m.literal("hello")
            m.keys("Tab")
            m.literal("world")
            for t in feeders:
                t.join()
            got2 = m.read_port("COM2", 5)
            got1 = m.read_port("COM1", 6)
            m.wait_screen(lambda rows: com2_bytes()[-20:].decode() in m.flat_text(), timeout=20,
                          what="the last COM2 bytes")
            screen = settled(m)
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0)
            self.assertEqual(m.stderr().count("\n"), 2, m.stderr())  # the two pty lines, nothing else
            return screen, got1, got2

    def test_every_byte_both_ways_in_order_then_the_same_picture_again(self):
        capture = os.path.join(self.work, "first.cap")
        screen, sent_to_com1, sent_to_com2 = self.run_fed(capture)
        self.assertEqual(sent_to_com2, b"hello")
        self.assertEqual(sent_to_com1, b"\tworld")

        header, rows = read_capture(capture)
        self.assertTrue(header.startswith("# crosstap capture 1:"), header)
        for port in ("COM1", "COM2"):
            kinds = [(r[2], r[3]) for r in rows if r[1] == port]
            self.assertIn(("line", "38400 8N1"), kinds)
            self.assertIn(("modem-out", "DTR=1 RTS=1"), kinds)
            self.assertEqual(kinds[0][0], "wire")
        self.assertEqual(stream(rows, "COM1", "rx")[0], com1_bytes())
        self.assertEqual(stream(rows, "COM2", "rx")[0], com2_bytes())
        self.assertEqual(stream(rows, "COM1", "tx")[0], b"\tworld")
        self.assertEqual(stream(rows, "COM2", "tx")[0], b"hello")
        self.assertFalse([r for r in rows if r[2] in ("overrun", "drop", "missed")])

        times = [parse_time(r[0]) for r in rows]
        self.assertEqual(times, sorted(times), "times never go backwards")
        for port in ("COM1", "COM2"):
            _, bursts = stream(rows, port, "rx")
            self.assertTrue(all(n <= 16 for _, n in bursts))
            # The receiver never gets ahead of the line: by any burst no more
            # characters have come than the line carries since the first one
            # (plus the few a catch-up may reach back at the start). After a
            # host stall it may take them faster, but only what the stall held back.
            first, taken = bursts[0][0], 0
            for t, n in bursts:
                self.assertLessEqual(taken, (t - first) / (CHAR_S * 0.99) + 5, (port, t, taken))
                taken += n
            first, last = bursts[0][0], bursts[-1][0]
            self.assertGreaterEqual(last - first, (COUNT - 16) * CHAR_S * 0.99)

        # The same bytes, replayed at their times into a fresh run.
        second = os.path.join(self.work, "second.cap")
        with Monitor(exe=self.exe, com1="replay:" + capture, com2="replay:" + capture,
                     env={"PC_CAPTURE": second}) as m:
            start_and_pass_help(m)
            m.wait_screen(lambda rows: com2_bytes()[-20:].decode() in m.flat_text(), timeout=20,
                          what="the last COM2 bytes replayed")
            again = settled(m)
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0)
        self.maxDiff = None
        self.assertEqual(screen[:11], expected_com1(), "\n".join(screen))
        self.assertEqual(again, screen)
        _, replayed = read_capture(second)
        self.assertEqual(stream(replayed, "COM1", "rx")[0], com1_bytes())
        self.assertEqual(stream(replayed, "COM2", "rx")[0], com2_bytes())

    def test_a_capture_that_cannot_be_opened_ends_the_start(self):
        with Monitor(exe=self.exe, env={"PC_CAPTURE": os.path.join(self.work, "no", "such", "cap")}) as m:
            self.assertEqual(m.exit_status(), 2)
            self.assertEqual(m.stderr(), "PC_CAPTURE: cannot open " + os.path.join(self.work, "no", "such", "cap")
                             + ": No such file or directory\n")

    def test_a_full_disk_stops_recording_and_says_so_after_the_run(self):
        # The line names the capture as the user gave it.
        for given, kwargs in (("PC_CAPTURE", {"env": {"PC_CAPTURE": "/dev/full"}}),
                              ("-w", {"args": ["-w", "/dev/full"]}),
                              ("--capture", {"args": ["--capture=/dev/full"]})):
            with self.subTest(given=given), Monitor(exe=self.exe, **kwargs) as m:
                start_and_pass_help(m)
                m.port("COM2").write(b"still here")
                m.wait_text("still here")
                m.keys("Escape")
                self.assertEqual(m.exit_status(), 0)
                self.assertTrue(m.stderr().endswith(
                    given + ": recording in /dev/full stopped: No space left on device\n"), m.stderr())

    def test_a_replay_of_what_is_not_a_capture_ends_the_start(self):
        bad = os.path.join(self.work, "bad.cap")
        with open(bad, "w") as f:
            f.write("not a capture\n")
        with Monitor(exe=self.exe, com1="replay:" + bad) as m:
            self.assertEqual(m.exit_status(), 2)
            self.assertEqual(m.stderr(), f"PC_COM1: {bad} is not a capture of format 1\n")


class CaptureOntoTheTerminalTest(unittest.TestCase):
    """The user's own terminal is no capture file: its lines would be drawn over the picture."""

    def test_refused_as_the_wires_refuse_it(self):
        for value in ("/dev/tty", "/dev/stdout"):
            with self.subTest(value=value):
                m = Monitor(env={"PC_CAPTURE": value})
                self.addCleanup(m.close)
                self.assertEqual(m.exit_status(), 2, m.text())
                self.assertEqual(m.stderr(), f"PC_CAPTURE: cannot write into {value}: it is this program's own terminal\n")


if __name__ == "__main__":
    unittest.main()
