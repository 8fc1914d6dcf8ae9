# SPDX-License-Identifier: MIT
"""PC_TAP end to end: the monitor between a host program and its device.
A pty pair made by socat stands in for the device (the test plays its far
end); a small Python program, run as a program of its own, plays the host
program on the tap's pty."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, socat_pair, speed_of, title, wait_until  # noqa: E402

# The host program: opens the tap's pty at a rate, sends a file's bytes and
# at the same time reads a count of bytes into another file.
HOST_PROGRAM = r"""
import sys, threading, serial
path, rate, send, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
p = serial.Serial(path, rate, timeout=0.2)
open(out + ".ready", "w").close()  # opened (pyserial flushes what waited before)
data = open(send, "rb").read()
writer = threading.Thread(target=lambda: p.write(data))
writer.start()
got = b""
import time
deadline = time.monotonic() + 20
while len(got) < count and time.monotonic() < deadline:
    got += p.read(count - len(got))
writer.join()
open(out, "wb").write(got)
"""


def capture_bytes(path, port):
    """The bytes a capture shows port receiving, in order."""
    out = b""
    with open(path) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 4 and cols[1] == port and cols[2] == "rx":
                out += bytes(int(h, 16) for h in cols[3].split())
    return out


def capture_rows(path, event):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if f"\t{event}\t" in line]


class TapTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="crosstap-tap-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.device = os.path.join(self.dir, "by-id", "usb-Test_Adapter-if00")  # what the program would open
        self.peer = os.path.join(self.dir, "peer")  # the device's far end, played by the test
        os.makedirs(os.path.dirname(self.device))
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.tap = os.path.join(self.runtime, "crosstap", "tap")
        self.capture = os.path.join(self.dir, "run.cap")
        self.socat = None
        self.addCleanup(self.unplug)

    def plug(self):
        self.socat = socat_pair(self.device, self.peer)
        return serial.Serial(self.peer, 115200, timeout=0.2)

    def unplug(self):
        if self.socat:
            self.socat.terminate()
            self.socat.wait(10)
            self.socat = None

    def start(self):
        m = Monitor(com1=None, com2=None,
                    env={"PC_TAP": self.device, "XDG_RUNTIME_DIR": self.runtime, "PC_CAPTURE": self.capture})
        self.addCleanup(m.close)
        m.wait_text("press any key")
        m.keys("Space")
        m.wait_screen(lambda rows: rows[11].startswith("\u2500"), what="separator")
        return m

    def test_ten_thousand_bytes_each_way_at_once_unchanged_and_on_both_windows(self):
        dev = self.plug()
        m = self.start()
        self.assertIn(f"tap: ", m.stderr())
        self.assertIn(f"linked as {self.tap}", m.stderr())
        self.assertIn("keys \u2192 nowhere", title(m))
        rng = random.Random(7)
        to_device = bytes(rng.randrange(256) for _ in range(10000)) + b"PROGRAM SAYS HI"
        to_program = bytes(rng.randrange(256) for _ in range(10000)) + b"\xAB\xCD\xEF"
        send = os.path.join(self.dir, "send")
        got = os.path.join(self.dir, "got")
        with open(send, "wb") as f:
            f.write(to_device)
        program = subprocess.Popen([sys.executable, "-c", HOST_PROGRAM, self.tap, "115200", send,
                                    str(len(to_program)), got])
        wait_until(lambda: os.path.exists(got + ".ready"), timeout=20, what="the program opening the tap")
        dev.write(to_program)
        at_device = b""
        deadline = time.monotonic() + 20
        while len(at_device) < len(to_device) and time.monotonic() < deadline:
            at_device += dev.read(len(to_device) - len(at_device))
        program.wait(30)
        self.assertEqual(at_device, to_device)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), to_program)
        # COM1's window: the device's last bytes in hex; COM2's: the program's as text.
        m.wait_screen(lambda r: "ABCDEF" in "".join(r[:11]) and "PROGRAM SAYS HI" in "".join(r[12:]),
                      timeout=20, what="both directions on the screen")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        # Both directions whole in the capture, on one timeline.
        self.assertEqual(capture_bytes(self.capture, "COM1"), to_program)
        self.assertEqual(capture_bytes(self.capture, "COM2"), to_device)
        stamps = [r[0] for r in capture_rows(self.capture, "rx")]
        self.assertEqual(stamps, sorted(stamps))

    def test_the_programs_settings_reach_the_device_the_title_and_the_capture(self):
        self.plug()
        m = self.start()
        p = serial.Serial(self.tap, 115200, stopbits=serial.STOPBITS_TWO, timeout=0.2)
        wait_until(lambda: speed_of(self.device) == termios.B115200, what="the device at the program's rate")
        wait_until(lambda: "COM1 " + self.device + " 115200 8N2" in title(m), what="the title following")
        self.assertIn("115200 8N2", title(m).split("COM2")[1])
        p.baudrate = 57600
        wait_until(lambda: speed_of(self.device) == termios.B57600, what="the device following again")
        wait_until(lambda: " 57600 8N2" in title(m), what="the title following again")
        p.close()
        m.keys("Escape")
        m.exit_status()
        lines = [(r[1], r[3]) for r in capture_rows(self.capture, "line")]
        for port in ("COM1", "COM2"):
            self.assertIn((port, "115200 8N2"), lines)
            self.assertIn((port, "57600 8N2"), lines)

    def test_device_gone_and_back_and_the_program_closing_and_opening_again(self):
        dev = self.plug()
        m = self.start()
        p = serial.Serial(self.tap, 115200, timeout=0.2)
        p.write(b"one")
        self.assertEqual(dev.read(3), b"one")
        dev.close()
        self.unplug()
        wait_until(lambda: " gone" in title(m).split("COM2")[0], what="the title telling the device gone")
        p.write(b"lost")  # nobody there: dropped, and the capture says so
        time.sleep(0.3)
        dev = self.plug()
        wait_until(lambda: " gone" not in title(m), what="the device back")
        p.write(b"two")
        self.assertEqual(dev.read(3), b"two")
        p.close()  # the program goes and comes back; its pty stays
        dev.write(b"three")
        m.wait_screen(lambda r: "7468726565" in "".join(r[:11]), what="COM1 hearing the device meanwhile")
        p = serial.Serial(self.tap, 115200, timeout=0.5)  # (opening, pyserial flushes what waited)
        dev.write(b"five")
        self.assertEqual(p.read(4), b"five")
        p.write(b"four")
        self.assertEqual(dev.read(4), b"four")
        m.wait_screen(lambda r: "onelosttwofour" in "".join(r[12:]).replace(" ", ""), what="COM2's window")
        p.close()
        self.assertTrue(m.running())
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        wires = [(r[1], r[3]) for r in capture_rows(self.capture, "wire")]
        self.assertIn(("COM1", "gone"), wires)
        self.assertIn(("COM1", "back"), wires)
        self.assertTrue(capture_rows(self.capture, "drop"), "the bytes lost while the device was gone")
        self.assertIn("gone at", m.stderr())

    def test_two_devices_joined_each_heard_on_its_port(self):
        first = self.plug()
        second_dev = os.path.join(self.dir, "second")
        second_peer = os.path.join(self.dir, "second-peer")
        other = socat_pair(second_dev, second_peer)
        self.addCleanup(lambda: (other.terminate(), other.wait(10)))
        second = serial.Serial(second_peer, 115200, timeout=0.5)
        m = Monitor(com1=None, com2=None,
                    env={"PC_TAP": f"{self.device},{second_dev}", "XDG_RUNTIME_DIR": self.runtime})
        self.addCleanup(m.close)
        m.wait_text("press any key")
        self.assertIn(f"COM1 hears {self.device}, COM2 hears {second_dev}", m.stderr())
        self.assertNotIn("tap: ", m.stderr())  # no pty of the tap's own
        m.keys("Space")
        m.wait_screen(lambda rows: rows[11].startswith("\u2500"), what="separator")
        first.write(b"\x10\x20")
        self.assertEqual(second.read(2), b"\x10\x20")
        second.write(b"back")
        self.assertEqual(first.read(4), b"back")
        m.wait_screen(lambda r: r[0].startswith("1020") and "back" in r[12], what="each side on its port")

    def test_a_wrong_tap_ends_the_start_with_one_line(self):
        self.plug()
        for value, more, words in (("ttyUSB0", {}, "is not a device to tap"),
                                   ("/nonexistent/tty", {}, "cannot open /nonexistent/tty"),
                                   ("/dev/null,loop", {}, "cannot be an end of a tap"),
                                   (self.device, {"PC_COM1": "pty"}, "PC_COM1 cannot be set as well")):
            m = Monitor(com1=None, com2=None, env={"PC_TAP": value, "XDG_RUNTIME_DIR": self.runtime, **more})
            self.addCleanup(m.close)
            self.assertEqual(m.exit_status(), 2)
            err = m.stderr().strip().splitlines()
            self.assertEqual(len(err), 1, err)
            self.assertTrue(err[0].startswith("PC_TAP: ") and words in err[0], err)


if __name__ == "__main__":
    unittest.main()
