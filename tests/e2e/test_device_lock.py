# SPDX-License-Identifier: MIT
"""UUCP lock files in /var/lock, as programs that lock a line with one do:
a live holder's lock refuses the start and names its pid, a stale one is
taken over, and the monitor's own is there while it runs and gone after it,
by ESC and by a signal alike."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, PtyPair, start_and_pass_help, wait_until  # noqa: E402

LOCKS = "/var/lock"


def hdb(pid):
    return f"{pid:10d}\n"


def gone_pid():
    """The pid of a process that has ended: nobody's."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


@unittest.skipUnless(os.access(LOCKS, os.W_OK), "the lock folder cannot be written here")
class DeviceLockTest(unittest.TestCase):
    def setUp(self):
        self.device = PtyPair()
        self.addCleanup(self.device.close)
        self.lock = os.path.join(LOCKS, "LCK.." + os.path.basename(self.device.path))
        self.addCleanup(lambda: os.path.exists(self.lock) and os.remove(self.lock))

    def write_lock(self, text):
        with open(self.lock, "w") as f:
            f.write(text)

    def test_a_live_holder_keeps_the_line(self):
        holder = subprocess.Popen(["sleep", "60"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.write_lock(hdb(holder.pid))
        with Monitor(com1=self.device.path) as m:
            self.assertEqual(m.exit_status(), 2)
            self.assertEqual(m.stderr(), f"PC_COM1: {self.device.path} is in use by another program "
                                         f"(pid {holder.pid}, {self.lock})\n")
        self.assertEqual(read(self.lock), hdb(holder.pid), "left as it was")

    def run_until(self, end):
        self.write_lock(hdb(gone_pid()))
        m = Monitor(com1=self.device.path)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        self.assertEqual(read(self.lock), hdb(m.pid()), "the stale lock is the monitor's now")
        end(m)
        wait_until(lambda: not m.running(), what="the end")
        self.assertIsNone(read(self.lock), "removed on the way out")

    def test_stale_lock_taken_and_removed_at_esc(self):
        self.run_until(lambda m: m.keys("Escape"))

    def test_removed_when_a_signal_ends_the_run(self):
        for sig in (signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig):
                self.run_until(lambda m: os.kill(m.pid(), sig))


if __name__ == "__main__":
    unittest.main()
