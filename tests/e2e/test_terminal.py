# SPDX-License-Identifier: MIT
"""The user's terminal is left as it was found, however the run ends."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, start_and_pass_help, wait_until  # noqa: E402


class TerminalRestoredTest(unittest.TestCase):
    def run_and_end(self, end):
        m = Monitor(before='stty -g > "$D/before";', after='stty -g > "$D/after";')
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.port("COM2").write(b"some traffic\r\n")
        m.wait_text("some traffic")
        end(m)
        self.assertEqual(m.exit_status(), 0)
        read = lambda name: open(os.path.join(m.dir, name)).read().strip()  # noqa: E731
        wait_until(lambda: os.path.exists(os.path.join(m.dir, "after")), what="stty after")
        self.assertEqual(read("before"), read("after"))
        self.assertFalse(os.path.exists(m.links["COM1"]), "pty link left behind")
        return m

    def test_escape(self):
        self.run_and_end(lambda m: m.keys("Escape"))

    def test_sigterm(self):
        m = self.run_and_end(lambda m: os.kill(m.pid(), signal.SIGTERM))
        self.assertTrue(all(not r.strip() for r in m.screen()), m.text())

    def test_sighup(self):
        self.run_and_end(lambda m: os.kill(m.pid(), signal.SIGHUP))

    def test_control_c_is_a_key(self):
        m = Monitor()
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.keys("C-c")
        self.assertEqual(m.read_port("COM2", 1), b"\x03")
        self.assertTrue(m.running())


class NoTerminalTest(unittest.TestCase):
    def test_without_controlling_terminal(self):
        import subprocess
        from harness import EXE
        r = subprocess.run(["setsid", EXE], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=10, env=dict(os.environ, PC_COM1="none",
                                                           PC_COM2="none"))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("terminal", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
