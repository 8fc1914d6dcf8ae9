# SPDX-License-Identifier: MIT
"""The harness itself: a run leaves no tmux server or socket behind, and a
wait on a run that has ended fails at once, saying why."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, tmux_socket  # noqa: E402


class HarnessTest(unittest.TestCase):
    def test_close_leaves_no_server_and_no_socket(self):
        m = Monitor()
        m.wait_text("press any key")
        socket = tmux_socket(m.socket)
        self.assertTrue(os.path.exists(socket))
        m.close()
        self.assertFalse(os.path.exists(socket), "tmux's socket left behind")
        alive = subprocess.run(["tmux", "-L", m.socket, "list-sessions"], capture_output=True)
        self.assertNotEqual(alive.returncode, 0, "the tmux server still runs")

    def test_a_run_left_open_is_closed_when_the_tests_end(self):
        script = ("import sys; sys.path.insert(0, sys.argv[1]); from harness import Monitor; "
                  "m = Monitor(); m.wait_text('press any key'); print(m.socket)")
        r = subprocess.run([sys.executable, "-c", script, os.path.dirname(__file__)], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(tmux_socket(r.stdout.strip())), "tmux's socket left behind")

    def test_a_wait_on_an_ended_run_fails_at_once(self):
        m = Monitor(com1="bogus")
        self.addCleanup(m.close)
        began = time.monotonic()
        with self.assertRaises(AssertionError) as failed:
            m.wait_text("press any key", timeout=600)
        self.assertLess(time.monotonic() - began, 30)
        self.assertIn("the run ended (status 2) before 'press any key'", str(failed.exception))
        self.assertIn('PC_COM1: "bogus" is not a wiring', str(failed.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
