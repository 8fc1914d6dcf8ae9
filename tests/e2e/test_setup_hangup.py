# SPDX-License-Identifier: MIT
"""SETUP when the terminal the replies come from goes away: the program ends
and the executable stays as it was. A true end of input still ends only the
replies, and the block is written."""
import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, PtyPair, start_and_pass_help, wait_until  # noqa: E402
from test_setup import PROMPTS, SHIPPED, block_words, read_bytes  # noqa: E402


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True


class SetupHangUpTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-hangup-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.exe = os.path.join(self.work, "crosstap")
        shutil.copy2(EXE, self.exe)
        self.original = read_bytes(self.exe)

    def start(self, **kw):
        m = Monitor(args=("SETUP",), exe=self.exe, **kw)
        self.addCleanup(m.close)
        return m

    def answer_two(self, m, send):
        m.wait_text(PROMPTS[0])
        send("19200")
        m.wait_text(PROMPTS[1])
        send("1")
        m.wait_text(PROMPTS[2])

    def test_window_closed(self):
        m = self.start()
        pid = m.pid()
        self.answer_two(m, lambda r: (m.literal(r), m.keys("Enter")))
        m._tmux("kill-server", check=False)  # the terminal hangs up: SIGHUP, and reads fail
        wait_until(lambda: gone(pid), what="program end")
        self.assertTrue(read_bytes(self.exe) == self.original, "the half-typed setup was written")

    def test_replies_from_a_terminal_that_hangs_up(self):
        replies = PtyPair()  # not the controlling terminal: no SIGHUP, only the failing read
        m = self.start(redirects="< " + replies.path)
        self.answer_two(m, lambda r: replies.write(r.encode() + b"\r"))
        replies.close()
        self.assertEqual(m.exit_status(), 0)
        self.assertTrue(read_bytes(self.exe) == self.original, "the half-typed setup was written")
        self.assertNotIn("Setup changed successfully", m.flat_text())

    def test_control_d_is_the_end_of_input(self):
        m = self.start()
        self.answer_two(m, lambda r: (m.literal(r), m.keys("Enter")))
        m.keys("C-d")
        m.wait_text("press any key")
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertEqual(block_words(self.exe), (19200, SHIPPED[1], 1, *SHIPPED[3:]))
        start_and_pass_help(m)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def test_sighup_during_the_dialog(self):
        m = self.start()
        self.answer_two(m, lambda r: (m.literal(r), m.keys("Enter")))
        os.kill(m.pid(), signal.SIGHUP)
        self.assertEqual(m.exit_status(), 0)
        self.assertTrue(read_bytes(self.exe) == self.original, "the half-typed setup was written")


if __name__ == "__main__":
    unittest.main(verbosity=2)
