# SPDX-License-Identifier: MIT
"""SETUP end to end: the dialog, the block written into the program's own
file, and the monitor that follows running with the typed values."""
import os
import shutil
import stat
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, SEPARATOR, Monitor, PtyPair, block_words, start_and_pass_help, wait_until  # noqa: E402

STAMP = 662_713_200  # 1991-01-01 07:00:00 UTC
PROMPTS = ["baud (300,1200,2400,4800,9600,19200,38400) : ",
           "parity (0=none,1=odd,2=even,3=mark,4=space) : ",
           "databits (6,7,8) : ", "stopbits (1,2) : "]
SHIPPED = (2400, 2400, 0, 0, 8, 8, 1, 1)



def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def current_line(port, baud, parity, data, stop):
    return f"COM{port}: Current setup: Baud={baud}  Parity={parity}  Databits={data}  Stopbits={stop}"


def line_of(link):
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
        return attrs[4], bool(attrs[2] & termios.CSTOPB)
    finally:
        os.close(fd)


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-setup-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.exe = os.path.join(self.work, "crosstap")
        shutil.copy2(EXE, self.exe)

    def start(self, replies=None, args=("SETUP",), **kw):
        m = Monitor(args=args, exe=kw.pop("exe", self.exe), stdin_text=replies, **kw)
        self.addCleanup(m.close)
        return m

    def finish_with_escape(self, m):
        """Past the key wait; ESC if the lines came up, else they were refused."""
        m.wait_text("press any key")
        m.keys("Space")
        m.wait_screen(lambda r: r[11].startswith(SEPARATOR) or not m.running(), what="monitor")
        if m.running():
            m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def assert_next_setup_shows(self, com1, com2):
        again = self.start("")
        again.wait_text("press any key")
        self.assertIn(current_line(1, *com1), again.flat_text())
        self.assertIn(current_line(2, *com2), again.flat_text())
        self.finish_with_escape(again)

    def test_piped_replies_are_stored_and_programmed(self):
        m = self.start("9600 2 7 1 19200 0 8 2\n")
        m.wait_text("press any key")
        text = m.flat_text()
        self.assertIn(current_line(1, *SHIPPED[0::2]), text)
        self.assertIn("Setup changed successfully", text)
        self.assertEqual(block_words(self.exe), (9600, 19200, 2, 0, 7, 8, 1, 2))
        self.assertEqual(int(os.stat(self.exe).st_mtime), STAMP)
        start_and_pass_help(m)
        # ptys force 8 data bits and no parity; speed and stop bits stick.
        wait_until(lambda: line_of(m.links["COM2"])[0] == termios.B19200, what="COM2 line")
        self.assertEqual(line_of(m.links["COM1"]), (termios.B9600, False))
        self.assertEqual(line_of(m.links["COM2"]), (termios.B19200, True))
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assert_next_setup_shows((9600, 2, 7, 1), (19200, 0, 8, 2))

    def test_ports_wired_as_devices_get_the_typed_lines(self):
        ports = [PtyPair(), PtyPair()]
        for p in ports:
            self.addCleanup(p.close)
        m = self.start("9600 2 7 1 19200 0 8 2\n", com1=ports[0].path, com2=ports[1].path)
        start_and_pass_help(m)
        line = lambda p: (lambda a: (a[4], bool(a[2] & termios.CSTOPB)))(termios.tcgetattr(p.slave))  # noqa: E731
        wait_until(lambda: line(ports[1]) == (termios.B19200, True), what="COM2 programmed")
        self.assertEqual(line(ports[0]), (termios.B9600, False))
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def test_values_as_typed(self):
        cases = [
            ("38400 0 8 1 -1 0 8 1\n", (38400, 65535, 0, 0, 8, 8, 1, 1)),
            ("70000\n1\n\n\n7 2 300 4 6 2\n", (4464, 300, 1, 4, 7, 6, 2, 2)),
            ("9600 x 7 1 19200 0 8 2\n", (9600, 2400, 0, 0, 8, 8, 1, 1)),  # a letter stops the rest
            ("", SHIPPED),
        ]
        for replies, words in cases:
            with self.subTest(replies=replies):
                shutil.copy2(EXE, self.exe)
                m = self.start(replies)
                m.wait_text("press any key")
                self.assertIn("Setup changed successfully", m.flat_text())
                self.assertEqual(block_words(self.exe), words)
                self.assertEqual(int(os.stat(self.exe).st_mtime), STAMP)
                for prompt in PROMPTS:
                    self.assertEqual(m.flat_text().replace("\n", "").count(prompt.strip()), 2)
                self.finish_with_escape(m)
                m.close()

    def test_shows_unsigned_baud(self):
        m = self.start("38400 0 8 1 -1 0 8 1\n")
        self.finish_with_escape(m)
        self.assert_next_setup_shows((38400, 0, 8, 1), (65535, 0, 8, 1))

    def test_dev_null_keeps_every_word(self):
        m = self.start("")
        m.wait_text("press any key")
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertEqual(block_words(self.exe), SHIPPED)
        self.assertEqual(int(os.stat(self.exe).st_mtime), STAMP)
        self.finish_with_escape(m)

    def test_typed_at_the_prompts(self):
        m = self.start(None)
        m.wait_text(PROMPTS[0].rstrip())
        for reply in ["4800", "1", "8", "2", "1200 3", "6", "1"]:
            m.literal(reply)
            m.keys("Enter")
        m.wait_text("press any key")
        self.assertEqual(block_words(self.exe), (4800, 1200, 1, 3, 8, 6, 2, 1))
        self.finish_with_escape(m)

    def test_read_only_executable(self):
        os.chmod(self.exe, 0o555)
        before = read_bytes(self.exe)
        mtime = os.stat(self.exe).st_mtime_ns
        m = self.start("9600 0 8 1 19200 0 8 2\n")
        m.wait_text("press any key")
        self.assertIn("Setup could NOT be changed - Using current default setupWhile running:",
                      m.flat_text())
        start_and_pass_help(m)
        wait_until(lambda: line_of(m.links["COM2"])[0] == termios.B19200, what="typed values")
        self.assertEqual(line_of(m.links["COM1"])[0], termios.B9600)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertEqual(read_bytes(self.exe), before)
        self.assertEqual(os.stat(self.exe).st_mtime_ns, mtime)
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o555)
        self.assertIn(f"crosstap: settings not written into {self.exe}: Permission denied "
                      "(the file has no write permission: chmod u+w it first)\n", m.stderr())

    def test_bad_baud_fails_every_later_start(self):
        m = self.start("1000 0 8 1 2400 0 8 1\n")
        m.wait_text("press any key")
        m.keys("Space")
        self.assertEqual(m.exit_status(), 0)
        self.assertEqual(m.row(1).rstrip(), "ERROR: COM1 - COM_PortInit failed")
        later = self.start(args=())
        later.wait_text("press any key")
        later.keys("Space")
        self.assertEqual(later.exit_status(), 0)
        self.assertEqual(later.row(1).rstrip(), "ERROR: COM1 - COM_PortInit failed")
        # After the run, one line says which port was never set and points to --rate.
        told = [line for line in later.stderr().splitlines() if "never set" in line]
        self.assertEqual(told, ["crosstap: the program never set COM1's line: its stored rate is not one it can "
                                "program (SETUP shows it); store one of its own, and give the line's rate with "
                                "--rate=RATE"])

    def test_patches_its_own_file_through_a_link(self):
        link = os.path.join(self.work, "ct-link")
        os.symlink(self.exe, link)
        # Started by a bare name found on PATH, through a symbolic link.
        m = self.start("19200\n", exe="ct-link", before=f"cd /; export PATH={self.work}:$PATH;")
        m.wait_text("press any key")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(block_words(self.exe)[0], 19200)
        self.finish_with_escape(m)

    def test_lower_case_setup(self):
        m = self.start("", args=("setup",))
        m.wait_text("press any key")
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertNotIn("to change communcation parameters", m.flat_text())
        self.finish_with_escape(m)


if __name__ == "__main__":
    unittest.main(verbosity=2)
