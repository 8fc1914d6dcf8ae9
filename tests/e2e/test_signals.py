"""Signals from outside, as a user or a script sends them: those that end a
process, job control from an interactive shell, and termination requests at
the key waits."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, start_and_pass_help, wait_until  # noqa: E402


def read(m, name):
    with open(os.path.join(m.dir, name)) as f:
        return f.read().strip()


def cursor_shown(m):
    return m._tmux("display-message", "-p", "-t", "m", "#{cursor_flag}").stdout.strip() == "1"


class EndingSignalTest(unittest.TestCase):
    """A signal whose default action ends the process still ends it so, after
    the terminal, the pty links and the cursor are put back."""

    def test_host_put_back_then_default_action(self):
        for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGXCPU):
            with self.subTest(signal=sig.name):
                m = Monitor(before='stty -g > "$D/before";', after='stty -g > "$D/after";')
                start_and_pass_help(m)
                m.port("COM2").write(b"some traffic\r\n")
                m.wait_text("some traffic")
                os.kill(m.pid(), sig)
                self.assertEqual(m.exit_status(), 128 + sig)
                wait_until(lambda: os.path.exists(os.path.join(m.dir, "after")), what="stty after")
                self.assertEqual(read(m, "before"), read(m, "after"))
                self.assertFalse(os.path.lexists(m.links["COM1"]), "pty link left behind")
                self.assertFalse(os.path.lexists(m.links["COM2"]), "pty link left behind")
                self.assertTrue(cursor_shown(m))
                self.assertIn("some traffic", m.text(), "the picture stays")
                m.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
