# SPDX-License-Identifier: MIT
"""A serial device that goes away and comes back while the monitor runs: a
pty pair made by socat under fixed link names (as udev names an adapter under
/dev/serial/by-id), ended and made again under the same names."""
import os
import re
import shutil
import sys
import tempfile
import termios
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, socat_pair, speed_of, start_and_pass_help, title, wait_until  # noqa: E402


class DeviceComesBackTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="crosstap-comeback-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.device = os.path.join(self.dir, "by-id", "usb-Test_Adapter-if00-port0")  # the monitor's COM1
        self.peer = os.path.join(self.dir, "peer")  # its far end, played by the test
        os.makedirs(os.path.dirname(self.device))
        self.socat = None
        self.addCleanup(self.unplug)

    def plug(self):
        self.socat = socat_pair(self.device, self.peer)
        return serial.Serial(self.peer, 2400, timeout=0.2)

    def unplug(self):
        if self.socat:
            self.socat.terminate()
            self.socat.wait(10)
            self.socat = None

    def test_bytes_before_and_after_settings_again_events_told(self):
        port = self.plug()
        m = Monitor(com1=self.device)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        port.write(b"\x01\x02")
        m.wait_screen(lambda r: r[0].startswith("0102"), what="bytes before")
        m.keys("Tab")  # keys go to COM1 now, a TAB first
        self.assertEqual(m_read(port, 1), b"\t")
        port.close()
        self.unplug()
        wait_until(lambda: f"COM1 {self.device} gone" in title(m), what="the window title telling it gone")
        m.literal("x")  # nobody there: dropped
        time.sleep(0.5)  # the key taken and its character sent (4 ms at 2400) before the device returns

        port = self.plug()
        wait_until(lambda: speed_of(self.device) == termios.B2400, what="the programmed speed given again")
        port.write(b"\x03\x04")
        m.wait_screen(lambda r: r[0].startswith("01020304"), what="bytes after")
        self.assertIn(f"COM1 {self.device} 2400 8N1", title(m), "back in the window title")
        m.literal("y")
        self.assertEqual(m_read(port, 1), b"y", "what was typed while gone was dropped")
        self.assertTrue(m.running())
        port.close()
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertRegex(m.stderr(), re.escape(f"COM1: {self.device} gone at ") +
                         r"\d\d:\d\d:\d\d, back at \d\d:\d\d:\d\d\n")

    def test_gone_at_the_end_told_as_not_back(self):
        port = self.plug()
        m = Monitor(com1=self.device)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        port.close()
        self.unplug()
        wait_until(lambda: not os.path.lexists(self.device), what="link removed")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertRegex(m.stderr(), re.escape(f"COM1: {self.device} gone at ") + r"\d\d:\d\d:\d\d, not back\n")


def m_read(port, count):
    got = b""
    deadline = 50  # reads of 0.2 s: 10 s at most
    while len(got) < count and deadline:
        got += port.read(count - len(got))
        deadline -= 1
    return got


if __name__ == "__main__":
    unittest.main()
