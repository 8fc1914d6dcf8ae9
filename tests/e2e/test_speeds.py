# SPDX-License-Identifier: MIT
"""Today's line speeds through a faster UART clock (PC_COM1_CLOCK,
PC_COM2_CLOCK): the program's own rates become 115200 and more on the line.
The pty lines are set to the line's rate, the title and the capture show it,
two devices flooded at 115200 show every byte in order, and the receiver keeps
the line's pace, against the built executable in a real terminal."""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import unittest

import serial

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
from harness import EXE, Monitor, flood_and_end, socat_pair, speed_of, start_and_pass_help, title, wait_until  # noqa: E402
from flood import com1_byte, com2_byte, expected_com1, expected_com2  # noqa: E402

SETBLOCK = os.path.join(HERE, "..", "..", "bench", "setblock.py")


def exe_copy(work, baud1, baud2):
    """A copy of the executable with its own stored line settings."""
    path = os.path.join(work, "crosstap")
    shutil.copy2(EXE, path)
    subprocess.run([sys.executable, SETBLOCK, path, str(baud1), str(baud2)], check=True)
    return path


def read_capture(path):
    with open(path) as f:
        return [line.split("\t") for line in f.read().split("\n")[1:-1]]


def seconds_of(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def received(rows, port):
    """The bytes a port received, in the file's order, and each burst's time and count."""
    data, bursts = b"", []
    for r in rows:
        if r[1] == port and r[2] == "rx":
            chunk = bytes.fromhex(r[3])
            data += chunk
            bursts.append((seconds_of(r[0]), len(chunk)))
    return data, bursts


def lines_of(rows, port):
    return [r[3] for r in rows if r[1] == port and r[2] == "line"]


class SpeedTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-speeds-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.capture = os.path.join(self.work, "run.cap")

    def test_pty_lines_title_and_capture_at_the_line_rate(self):
        exe = exe_copy(self.work, 38400, 19200)
        env = {"PC_COM1_CLOCK": "3", "PC_COM2_CLOCK": "24", "PC_CAPTURE": self.capture}
        with Monitor(exe=exe, env=env) as m:
            start_and_pass_help(m)
            com1, com2 = (os.path.realpath(m.links[n]) for n in ("COM1", "COM2"))
            want = f"crosstap  COM1 {com1} 115200 8N1  COM2 {com2} 460800 8N1"
            try:
                wait_until(lambda: title(m) == want, what="the line rates in the title")
            except AssertionError:
                self.fail(f"title {title(m)!r}, wanted {want!r}")
            self.assertEqual(speed_of(com1), termios.B115200, "the pty's line is set to the line's rate")
            self.assertEqual(speed_of(com2), termios.B460800)
            m.port("COM1").write(b"\x01\x02")
            m.wait_screen(lambda r: r[0].startswith("0102"), what="bytes at the faster rate")
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0)
        rows = read_capture(self.capture)
        self.assertEqual(lines_of(rows, "COM1"), ["115200 8N1"])
        self.assertEqual(lines_of(rows, "COM2"), ["460800 8N1"])

    def test_two_devices_flooded_at_115200_show_every_byte_in_order(self):
        count = 23040  # two seconds of each line
        plugs, peers = [], []
        for name in ("com1", "com2"):
            device, peer = os.path.join(self.work, name), os.path.join(self.work, name + "-peer")
            plugs.append(socat_pair(device, peer))
            peers.append(serial.Serial(peer, 115200, timeout=0.2, write_timeout=30))
        self.addCleanup(lambda: [p.terminate() or p.wait(10) for p in plugs])
        exe = exe_copy(self.work, 38400, 38400)
        env = {"PC_COM1_CLOCK": "3", "PC_COM2_CLOCK": "3", "PC_CAPTURE": self.capture}
        data = [bytes(com1_byte(i) for i in range(count)), bytes(com2_byte(i) for i in range(count))]
        with Monitor(exe=exe, com1=os.path.join(self.work, "com1"), com2=os.path.join(self.work, "com2"),
                     env=env) as m:
            start_and_pass_help(m)
            wait_until(lambda: "115200 8N1  COM2" in title(m) and title(m).endswith("115200 8N1"),
                       what="both lines set")
            for name in ("com1", "com2"):
                self.assertEqual(speed_of(os.path.join(self.work, name)), termios.B115200)
            # Both floods at once, as fast as the peers can write: the wires hold them back.
            shown = flood_and_end(m, peers, data, expected_com1(count)[:11] + expected_com2(count))
            self.assertEqual(m.exit_status(), 0)
        rows = read_capture(self.capture)
        # The capture says where a byte went missing: lost by the receiver, or never there.
        self.assertEqual([r for r in rows if r[2] in ("overrun", "missed")], [])
        self.assertIsNone(shown)
        for port, sent in zip(("COM1", "COM2"), data):
            got, _ = received(rows, port)
            self.assertEqual(len(got), len(sent), port)
            self.assertEqual(got, sent, f"{port}: every byte, in order")

    def test_the_receiver_keeps_the_line_rate(self):
        """A peer hands over a flood at once; the receiver takes it at 115200
        (11520 bytes a second), not faster and not at the program's 38400.
        The tolerance is wide: the machine is shared."""
        exe = exe_copy(self.work, 38400, 38400)
        count = 23040  # two seconds of the line
        env = {"PC_COM2_CLOCK": "3", "PC_CAPTURE": self.capture}
        with Monitor(exe=exe, env=env) as m:
            start_and_pass_help(m)
            wait_until(lambda: title(m).endswith("115200 8N1"), what="COM2 at 115200")
            text = bytes(com2_byte(i) for i in range(count))
            m.port("COM2").write(text)
            want = expected_com2(count)
            m.wait_screen(lambda r: r[12:] == want, timeout=30, what="the whole flood")
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0)
        got, bursts = received(read_capture(self.capture), "COM2")
        self.assertEqual(got, text)
        span = bursts[-1][0] - bursts[0][0]
        rate = (count - bursts[-1][1]) / span  # bytes between the first burst's start and the last's
        print(f"receiver at 115200 baud: {rate:.0f} bytes a second over {span * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(rate, 11520 * 1.05, "never faster than the line")
        self.assertGreater(rate, 11520 * 0.5, "at the line's rate, not the program's 3840 B/s")


def refuses_230400(path):
    """Whether the serial device at path exists, is free, and cannot run at
    230400 (an 8250 on the standard clock stops at 115200); its settings are
    put back."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        import fcntl
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        was = termios.tcgetattr(fd)
        want = list(was)
        want[4] = want[5] = termios.B230400
        termios.tcsetattr(fd, termios.TCSANOW, want)
        got = termios.tcgetattr(fd)[4]
        termios.tcsetattr(fd, termios.TCSANOW, was)
        return got != termios.B230400
    except OSError:
        return False
    finally:
        os.close(fd)


class RefusedRateTest(unittest.TestCase):
    DEVICE = "/dev/ttyS0"

    @unittest.skipUnless(refuses_230400(DEVICE), "no serial device here that refuses 230400")
    def test_a_device_that_refuses_the_rate_ends_the_run_with_one_line(self):
        work = tempfile.mkdtemp(prefix="crosstap-speeds-")
        self.addCleanup(shutil.rmtree, work, True)
        fd = os.open(self.DEVICE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        before = termios.tcgetattr(fd)
        os.close(fd)
        exe = exe_copy(work, 38400, 38400)
        with Monitor(exe=exe, com1=self.DEVICE, com2="loop", env={"PC_COM1_CLOCK": "6"}) as m:
            m.wait_text("press any key")
            m.keys("Space")
            self.assertEqual(m.exit_status(), 2)
            lines = m.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^crosstap: 230400 bauds refused: running at \d+ on /dev/ttyS0$")
        fd = os.open(self.DEVICE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.assertEqual(termios.tcgetattr(fd), before, "the device put back as found")
        os.close(fd)


REFUSING = os.environ.get("CROSSTAP_REFUSING", "")


def preloadable(exe):
    """A dynamically linked executable (its loader's name is near the start)."""
    with open(exe, "rb") as f:
        return b"/ld-linux" in f.read(4096)


@unittest.skipUnless(REFUSING and preloadable(EXE), "no refusing driver, or a static executable")
class RefusingDeviceTest(unittest.TestCase):
    """A device whose driver does not take every rate: one end of a socat
    pty pair, with a driver laid over the executable (LD_PRELOAD) that
    answers for it as a serial driver does."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-refusing-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.device = os.path.join(self.work, "device")
        plug = socat_pair(self.device, self.device + "-peer")
        self.addCleanup(lambda: plug.terminate() or plug.wait(10))

    def run_refused(self, exe, clock, **driver):
        """One run to the line setup; its exit status (None: it ran on) and
        standard error."""
        env = {"PC_COM1_CLOCK": str(clock), "LD_PRELOAD": REFUSING, "REFUSING_DEVICE": self.device,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        env.update({"REFUSING_" + k.upper(): str(v) for k, v in driver.items()})
        with Monitor(exe=exe, com1=self.device, com2="loop", env=env) as m:
            m.wait_text("press any key")
            m.keys("Space")
            try:
                status = m.exit_status(timeout=5)
            except AssertionError:  # ran on with a dead line
                status = None
                m.keys("Escape")
                m.exit_status()
            return status, m.stderr().splitlines()

    def test_every_refusal_ends_the_run(self):
        """The refusal may be found on the I/O thread's way to sleep, which
        before was missed in about 1 run in 50 here (under load, more often;
        DeviceLine.ARateRefusedOnTheWayToSleepEndsTheRun provokes it every
        time)."""
        exe = exe_copy(self.work, 38400, 38400)
        for run in range(50):
            status, lines = self.run_refused(exe, 24, top=38400, says_no=1)
            self.assertEqual(status, 2, f"run {run}: {lines}")
            self.assertEqual(lines, [f"crosstap: cannot set 921600 bauds on {self.device}: Invalid argument"])

    def test_the_line_rate_is_named(self):
        cases = [  # stored rate, clock, driver, the line
            (38400, 4, {"top": 38400, "says_no": 1}, "cannot set 153600 bauds (tried 115200) on {}: Invalid argument"),
            (2400, 3, {"exact_as_standard": 1}, "7200 bauds refused: running at 9600 on {}"),
            (38400, 6, {"top": 38400}, "230400 bauds refused: running at 9600 on {}"),
        ]
        for baud, clock, driver, line in cases:
            with self.subTest(line=line):
                status, lines = self.run_refused(exe_copy(self.work, baud, baud), clock, **driver)
                self.assertEqual(status, 2)
                self.assertEqual(lines, ["crosstap: " + line.format(self.device)])


if __name__ == "__main__":
    unittest.main()
