# SPDX-License-Identifier: MIT
"""What the program takes of the host: standard descriptors it finds closed,
the user's own terminal offered as a serial line, and the links pty:PATH makes."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, SEPARATOR, Monitor, start_and_pass_help, wait_until  # noqa: E402
from test_setup import SHIPPED, block_words  # noqa: E402


def read_link(path, settle=0.5):
    """Everything a peer on the port's pty gets to read."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        import time
        time.sleep(settle)
        out = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except BlockingIOError:
                return out
            if not chunk:
                return out
            out += chunk
    finally:
        os.close(fd)


class ClosedStandardDescriptorTest(unittest.TestCase):
    """A descriptor 0, 1 or 2 found closed is /dev/null, never a serial port."""

    def start(self, redirects, **kw):
        m = Monitor(redirects=redirects, **kw)
        self.addCleanup(m.close)
        wait_until(lambda: os.path.exists(m.links["COM1"]), what="COM1 link")
        return m

    def pass_key_wait(self, m):
        m.wait_keyboard_mode()
        m.keys("Space")
        m.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")

    def test_closed_output_sends_nothing_out_of_com1(self):
        for redirects in (">&-", "2>&-", ">&- 2>&-"):
            with self.subTest(redirects=redirects):
                m = self.start(redirects)
                self.pass_key_wait(m)
                sent = read_link(m.links["COM1"])
                self.assertNotIn(b"CROSSTAP", sent)
                self.assertNotIn(b"COM1:", sent)
                self.assertEqual(sent, b"")
                m.keys("Escape")
                self.assertEqual(m.exit_status(), 0)
                m.close()

    def test_closed_input_does_not_let_com1_answer_setup(self):
        work = tempfile.mkdtemp(prefix="crosstap-fd-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "crosstap")
        shutil.copy2(EXE, exe)
        m = self.start("<&-", args=("SETUP",), exe=exe)
        fd = os.open(m.links["COM1"], os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        os.write(fd, b"19200 1 7 2 9600 2 7 2\n")
        m.wait_text("press any key")
        self.assertIn("Setup changed successfully", m.flat_text())  # the end of input: nothing typed
        self.assertEqual(block_words(exe), SHIPPED)
        m.keys("Space")
        m.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)


class OwnTerminalAsWireTest(unittest.TestCase):
    """The user's terminal is no serial line: the keys, ESC with them, stay the program's."""

    def test_refused(self):
        for value, before in (("/dev/tty", ""), ("/dev/stdin", ""),
                              (None, 'export PC_COM2="$(tty)";')):
            with self.subTest(value=value or "$(tty)"):
                m = Monitor(com2=value, before=before)
                self.addCleanup(m.close)
                self.assertEqual(m.exit_status(), 2, m.text())
                lines = m.stderr().strip().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("PC_COM2", lines[0])
                self.assertIn("own terminal", lines[0])

    def test_without_a_controlling_terminal_a_device_is_still_taken(self):
        import pty
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        r = subprocess.run(["setsid", EXE], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=10, env=dict(os.environ, PC_COM1=os.ttyname(slave), PC_COM2="none"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("no controlling terminal", r.stderr)  # past the wiring: the device was fine


class PtyLinkTest(unittest.TestCase):
    """pty:PATH replaces only a link that leads nowhere, and removes only its own link."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-link-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.link = os.path.join(self.work, "com1")

    def start(self):
        m = Monitor(com1="pty:" + self.link)
        self.addCleanup(m.close)
        return m

    def assert_refused(self, m, what):
        self.assertEqual(m.exit_status(), 2, m.text())
        lines = m.stderr().strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("PC_COM1", lines[0])
        self.assertIn(self.link, lines[0])
        self.assertIn(what, lines[0])

    def test_a_stale_link_is_replaced(self):
        os.symlink(os.path.join(self.work, "gone"), self.link)
        m = self.start()
        start_and_pass_help(m)
        self.assertTrue(os.readlink(self.link).startswith("/dev/pts/"))
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertFalse(os.path.lexists(self.link))

    def test_a_link_that_leads_somewhere_is_refused(self):
        target = os.path.join(self.work, "someone's")
        open(target, "w").close()
        os.symlink(target, self.link)
        self.assert_refused(self.start(), "in the way")
        self.assertEqual(os.readlink(self.link), target)

    def test_a_file_is_refused(self):
        with open(self.link, "w") as f:
            f.write("keep me")
        self.assert_refused(self.start(), "in the way")
        with open(self.link) as f:
            self.assertEqual(f.read(), "keep me")

    def test_a_second_run_leaves_the_first_its_link(self):
        first = self.start()
        first.wait_text("press any key")
        own = os.readlink(self.link)
        self.assert_refused(self.start(), "in the way")
        self.assertEqual(os.readlink(self.link), own)
        start_and_pass_help(first)
        first.keys("Escape")
        self.assertEqual(first.exit_status(), 0)
        self.assertFalse(os.path.lexists(self.link))

    def test_what_replaced_the_link_stays_at_exit(self):
        for replacement in ("file", "link"):
            with self.subTest(replacement=replacement):
                m = self.start()
                m.wait_text("press any key")
                os.unlink(self.link)
                if replacement == "file":
                    with open(self.link, "w") as f:
                        f.write("keep me")
                else:
                    os.symlink("/dev/null", self.link)
                start_and_pass_help(m)
                m.keys("Escape")
                self.assertEqual(m.exit_status(), 0)
                self.assertTrue(os.path.lexists(self.link), "removed what was not the program's")
                os.unlink(self.link)
                m.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
