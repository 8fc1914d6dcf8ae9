# SPDX-License-Identifier: MIT
"""Signals from outside, as a user or a script sends them: those that end a
process, job control from an interactive shell, and termination requests at
the key waits."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import SEPARATOR, JobShell, Monitor, PtyPair, start_and_pass_help, wait_until  # noqa: E402


def same_mode(a, b):
    """Input, output and local flags of two termios settings."""
    return a[0] == b[0] and a[1] == b[1] and a[3] == b[3]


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


class JobControlTest(unittest.TestCase):
    """Stopped, the program gives the terminal back; continued, it takes it
    again and draws the whole screen."""

    def stop_and_check(self, s, sig):
        os.kill(s.pid(), sig)
        wait_until(s.stopped, what="program stopped")
        s.wait_text("Stopped")
        wait_until(lambda: same_mode(s.terminal_mode(), s.found), what="terminal as found")
        self.assertTrue(cursor_shown(s))
        rows = s.screen()
        stopped_row = [i for i, r in enumerate(rows) if "Stopped" in r][-1]
        separator_row = [i for i, r in enumerate(rows) if r.startswith(SEPARATOR)][-1]
        self.assertGreater(stopped_row, separator_row + 13,  # the picture's last row, scrolled as it is
                           "the shell's line lands inside the picture:\n" + s.text())
        s.type("echo line-mode")
        s.wait_screen(lambda rows: sum("line-mode" in r for r in rows) >= 2, what="echo in line mode")

    def resume_and_check(self, s):
        s.type("fg")
        s.wait_keyboard_mode()
        s.wait_screen(lambda rows: rows[11].startswith(SEPARATOR) and rows[12].startswith("hello")
                      and not any("Stopped" in r or "line-mode" in r for r in rows), what="whole picture")
        s.port("COM2").write(b"\r\nafter\r\n")
        s.wait_text("after")

    def test_stop_and_continue(self):
        for sig in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
            with self.subTest(signal=sig.name):
                s = JobShell()
                self.addCleanup(s.close)
                start_and_pass_help(s)
                s.port("COM2").write(b"hello")
                s.wait_text("hello")
                self.stop_and_check(s, sig)
                self.resume_and_check(s)
                self.stop_and_check(s, sig)  # and once more
                self.resume_and_check(s)
                s.keys("Escape")  # at once, no Enter needed: the keyboard is raw again
                self.assertEqual(s.exit_status(), 0)
                self.assertTrue(same_mode(s.terminal_mode(), s.found))
                s.close()

    def test_stopped_sent_to_the_background_then_one_fg(self):
        """kill -TSTP, bg, fg at once, as a user types them: the one fg brings
        the program back, every time. Continued in the background it stops
        again by itself, so the shell's fg always continues a stopped job."""
        s = JobShell()
        self.addCleanup(s.close)
        start_and_pass_help(s)
        s.port("COM2").write(b"hello")
        s.wait_text("hello")
        for round in range(10):  # it failed about 1 round in 3
            os.kill(s.pid(), signal.SIGTSTP)
            wait_until(s.stopped, what=f"program stopped, round {round}")
            s.type("bg")
            s.type("fg")
            s.wait_keyboard_mode()
            s.wait_screen(lambda rows: rows[11].startswith(SEPARATOR) and rows[12].startswith("hello")
                          and not any("Stopped" in r for r in rows), what=f"whole picture, round {round}")
            time.sleep(0.2)
            self.assertFalse(s.stopped(), f"stopped again after the fg, round {round}")
        s.port("COM2").write(b"\r\nafter\r\n")
        s.wait_text("after")
        s.keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertTrue(same_mode(s.terminal_mode(), s.found))

    def test_started_in_the_background(self):
        s = JobShell(background=True)
        self.addCleanup(s.close)
        wait_until(s.stopped, what="program stopped at its first use of the terminal")
        wait_until(lambda: same_mode(s.terminal_mode(), s.found), what="terminal as found")
        s.type("fg")
        s.wait_keyboard_mode()
        start_and_pass_help(s)
        s.keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertTrue(same_mode(s.terminal_mode(), s.found))


def raw_keyboard(mode):
    """The keyboard mode: no line editing, echo or signals (stty -icanon -echo -isig)."""
    import termios
    return not mode[3] & (termios.ICANON | termios.ECHO | termios.ISIG)


def stty_of(m):
    return subprocess.run(["stty", "-a", "-F", m.pane_tty()], capture_output=True, text=True).stdout


class StopFromOutsideTest(unittest.TestCase):
    """SIGSTOP runs no handler: whatever changed the terminal while the
    process was stopped, SIGCONT in the foreground takes it back into the
    keyboard mode and redraws."""

    def check_taken_again(self, m, com2):
        wait_until(lambda: raw_keyboard(m.terminal_mode()), what="keyboard mode again")
        for flag in ("-icanon", "-echo", "-isig"):
            self.assertRegex(stty_of(m), rf"(^|\s){flag}(\s|$)")
        m.wait_screen(lambda rows: rows[11].startswith(SEPARATOR) and rows[12].startswith("hello")
                      and not any("Stopped" in r or "line-mode" in r for r in rows), what="whole picture")
        m.literal("k")
        self.assertEqual(com2.read(1), b"k")
        m.keys("C-c")
        self.assertEqual(com2.read(1), bytes([3]))
        self.assertTrue(m.running())

    def test_fg_in_an_interactive_shell(self):
        s = JobShell()
        self.addCleanup(s.close)
        start_and_pass_help(s)
        com2 = s.port("COM2")
        com2.write(b"hello")
        s.wait_text("hello")
        for _ in range(2):
            os.kill(s.pid(), signal.SIGSTOP)
            wait_until(s.stopped, what="program stopped")
            s.wait_text("Stopped")
            s.type("echo line-mode")
            s.wait_screen(lambda rows: sum("line-mode" in r for r in rows) >= 2, what="echo in line mode")
            s.type("fg")
            self.check_taken_again(s, com2)
        s.keys("Escape")
        self.assertEqual(s.exit_status(), 0)

    def test_kill_stop_and_cont_with_the_mode_changed_meanwhile(self):
        m = Monitor()
        self.addCleanup(m.close)
        start_and_pass_help(m)
        com2 = m.port("COM2")
        com2.write(b"hello")
        m.wait_text("hello")
        pid = m.pid()
        os.kill(pid, signal.SIGSTOP)
        subprocess.run(["stty", "-F", m.pane_tty(), "sane"], check=True)  # another program's line mode
        self.assertFalse(raw_keyboard(m.terminal_mode()))
        os.kill(pid, signal.SIGCONT)
        self.check_taken_again(m, com2)


class TerminationAtKeyWaitTest(unittest.TestCase):
    def test_before_anything_is_programmed_nothing_is_touched(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                m = Monitor()
                m.wait_text("press any key")
                m.wait_keyboard_mode()
                os.kill(m.pid(), sig)
                self.assertEqual(m.exit_status(), 0)
                self.assertIn("press any key", m.text(), "the screen was cleared: the ports were opened")
                self.assertFalse(any(SEPARATOR in r for r in m.screen()))
                m.close()

    def test_while_waiting_for_a_second_byte_nothing_is_sent(self):
        com2 = PtyPair()  # the send port; what went out stays readable after the end
        self.addCleanup(com2.close)
        m = Monitor(com2=com2.path)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.literal("\u03b1")  # code page 437 0xE0: the key reader waits for a second byte
        time.sleep(0.5)
        os.kill(m.pid(), signal.SIGTERM)
        self.assertEqual(m.exit_status(), 0)
        self.assertEqual(com2.read_all(), b"", "a byte went out for the termination")


if __name__ == "__main__":
    unittest.main(verbosity=2)
