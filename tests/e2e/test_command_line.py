# SPDX-License-Identifier: MIT
"""The monitor started the way serial tools are: the wires as arguments, the
line rate with -b (any rate, also ones no clock multiple reaches), a device
that is not plugged in yet waited for, and --list, against the built
executable in a real terminal with socat's ptys as devices."""
import array
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import serial

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
from harness import EXE, Monitor, flood_and_end, socat_pair, start_and_pass_help, title, wait_until  # noqa: E402
from flood import com1_byte, com2_byte, expected_com1, expected_com2  # noqa: E402

TCGETS2 = 0x802C542A  # struct termios2: four flag words, c_line, 19 c_cc, then c_ispeed, c_ospeed


def bauds_of(path):
    """The output rate a tty runs at, in bauds (termios2: any rate, not only a B constant)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        buf = array.array("I", [0] * 11)
        fcntl.ioctl(fd, TCGETS2, buf)
        return buf[10]
    finally:
        os.close(fd)


def read_capture(path):
    with open(path) as f:
        return [line.split("\t") for line in f.read().split("\n")[1:-1]]


def received(rows, port):
    return b"".join(bytes.fromhex(r[3]) for r in rows if r[1] == port and r[2] == "rx")


class Devices:
    """socat pty pairs: a device path for the monitor, a peer for the test."""

    def __init__(self, test, work, names=("com1", "com2"), rate=38400):
        self.plugs, self.paths, self.peers = [], [], []
        for name in names:
            device, peer = os.path.join(work, name), os.path.join(work, name + "-peer")
            self.plugs.append(socat_pair(device, peer))
            wait_until(lambda: os.path.exists(device) and os.path.exists(peer), what="socat's links")
            self.paths.append(device)
            self.peers.append(serial.Serial(peer, rate, timeout=0.2, write_timeout=60))
        test.addCleanup(self.close)

    def close(self):
        for p in self.peers:
            p.close()
        for p in self.plugs:
            p.terminate()
            p.wait(10)


class RateOnTheCommandLineTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-cmdline-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.capture = os.path.join(self.work, "run.cap")

    def flood_both(self, rate):
        """Two devices as positional wires at -b rate: the devices run at the
        rate, both floods show whole, the capture has every byte and the rate."""
        count = rate // 10 * 2  # two seconds of each line
        devices = Devices(self, self.work, rate=rate)
        data = [bytes(com1_byte(i) for i in range(count)), bytes(com2_byte(i) for i in range(count))]
        with Monitor(args=[*devices.paths, "-b", str(rate), "-w", self.capture], com1=None, com2=None) as m:
            start_and_pass_help(m)
            want_title = f"COM1 {devices.paths[0]} {rate} 8N1  COM2 {devices.paths[1]} {rate} 8N1"
            wait_until(lambda: title(m).endswith(want_title), what=f"both lines at {rate} in the title")
            for path in devices.paths:
                self.assertEqual(bauds_of(path), rate, "the device runs at the rate asked")
            shown = flood_and_end(m, devices.peers, data, expected_com1(count)[:11] + expected_com2(count))
            self.assertEqual(m.exit_status(), 0)
        rows = read_capture(self.capture)
        self.assertEqual([r for r in rows if r[2] in ("overrun", "missed")], [])
        self.assertIsNone(shown)
        for port, sent in zip(("COM1", "COM2"), data):
            self.assertEqual([r[3] for r in rows if r[1] == port and r[2] == "line"], [f"{rate} 8N1"])
            self.assertEqual(received(rows, port), sent, f"{port}: every byte, in order")

    def test_115200(self):
        self.flood_both(115200)

    def test_250000_no_clock_multiple_reaches(self):
        self.flood_both(250000)


class DeviceNotThereYetTest(unittest.TestCase):
    def test_a_device_that_appears_is_taken(self):
        work = tempfile.mkdtemp(prefix="crosstap-cmdline-")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "later")
        with Monitor(args=[path], com1=None) as m:
            start_and_pass_help(m)
            self.assertIn(f"COM1: {path} is not there yet; the port waits for it\n", m.stderr())
            wait_until(lambda: f"COM1 {path} gone" in title(m), what="the title showing the port gone")
            devices = Devices(self, work, names=("later",))
            devices.peers[0].write(b"\x12\x34")
            m.wait_screen(lambda r: r[0].startswith("1234"), what="the device's bytes")
            wait_until(lambda: f"COM1 {path} 2400 8N1" in title(m), what="the title showing the line")
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0)

    def test_a_path_there_that_is_no_device_is_refused_at_once(self):
        r = subprocess.run([EXE, "/etc/hostname"], capture_output=True, text=True, timeout=20,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "COM1: /etc/hostname is not a terminal device\n")


class ListTest(unittest.TestCase):
    def test_on_this_machine(self):
        r = subprocess.run([EXE, "--list"], capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertTrue(lines)
        if lines != ["crosstap: no serial ports found on this machine"]:
            for line in lines:
                self.assertRegex(line, r"^/dev/\S+")
                self.assertTrue(os.path.exists(line.split()[0]), line)
        # A ttyS port is listed only where the kernel found a UART behind it.
        for line in lines:
            name = line.split()[0][len("/dev/"):]
            if re.fullmatch(r"ttyS\d+", name):
                with open(f"/sys/class/tty/{name}/type") as f:
                    self.assertNotEqual(f.read().strip(), "0", line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
