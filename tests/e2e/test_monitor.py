# SPDX-License-Identifier: MIT
"""The monitor end to end: a real terminal, both ports on ptys, real peers."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import SEPARATOR, Monitor, PtyPair, start_and_pass_help  # noqa: E402

HELP = [
    "CROSSTAP setup  <-- to change communcation parameters",
    "While running:",
    "    TAB   - toggles between windows",
    "    ESC   - terminates CROSSTAP",
    "",
    "press any key",
]


class MonitorTest(unittest.TestCase):
    def setUp(self):
        self.m = Monitor()
        self.addCleanup(self.m.close)

    def test_help_text_then_separator(self):
        self.m.wait_text("press any key")
        rows = [r.rstrip() for r in self.m.screen()]
        start = rows.index(HELP[0])
        self.assertTrue(rows[start - 1].startswith("CROSSTAP"), rows)
        self.assertEqual(rows[start:start + len(HELP)], HELP)
        self.assertRegex(self.m.stderr(), r"COM1: /dev/pts/\d+, linked as \S+\nCOM2: /dev/pts/\d+, linked as \S+\n")
        self.m.keys("Space")
        self.m.wait_screen(lambda r: r[11].startswith(SEPARATOR), what="separator")
        screen = self.m.screen()
        self.assertEqual(screen[11], SEPARATOR + " ")
        self.assertTrue(all(not r.strip() for i, r in enumerate(screen) if i != 11), screen)

    def test_com1_hex_rows_and_scroll(self):
        start_and_pass_help(self.m)
        com1 = self.m.port("COM1")
        com1.write(bytes([0, 10, 255]))
        self.m.wait_screen(lambda r: r[0].startswith("000AFF"), what="hex pairs")
        # Fill the rest of row 1 (40 bytes a row) and one byte of row 2.
        com1.write(bytes(range(3, 41)))
        self.m.wait_screen(lambda r: r[1].startswith("28"), what="second row")
        self.assertEqual(len(self.m.row(1).rstrip()), 80)
        # 11 rows of 40 bytes, then one more: the window scrolls alone.
        com1.write(bytes([0x11]) * (11 * 40 - 41) + b"\xAB")
        self.m.wait_screen(lambda r: r[10].startswith("AB"), what="scrolled window")
        screen = self.m.screen()
        self.assertEqual(screen[0], "28" + "11" * 39)  # old row 1 scrolled away
        self.assertEqual(screen[10], "AB".ljust(80))
        self.assertEqual(screen[11], SEPARATOR + " ")
        self.assertTrue(all(not r.strip() for r in screen[12:]))

    def test_com2_characters(self):
        start_and_pass_help(self.m)
        com2 = self.m.port("COM2")
        com2.write(bytes(range(0, 10)) + b"abc\rX\nnext")
        self.m.wait_screen(lambda r: r[13].startswith("next"), what="second row")
        self.assertEqual(self.m.row(13).rstrip(), "Xbc")
        com2.write(b"\n" + b"y" * 80 + b"\r\nafter")
        self.m.wait_screen(lambda r: "after" in r[16], what="row after the empty one")
        self.assertEqual(self.m.row(15), "y" * 80)
        self.assertEqual(self.m.row(16).strip(), "")
        self.assertEqual(self.m.row(17).rstrip(), "after")
        self.assertTrue(all(not r.strip() for r in self.m.screen()[:11]))

    def test_keys_go_to_the_send_port(self):
        start_and_pass_help(self.m)
        com1, com2 = self.m.port("COM1"), self.m.port("COM2")
        self.m.literal("a")
        self.assertEqual(self.m.read_port("COM2", 1), b"a")
        self.m.keys("Tab")
        self.assertEqual(self.m.read_port("COM1", 1), b"\t")
        self.m.literal("b")
        self.assertEqual(self.m.read_port("COM1", 1), b"b")
        self.m.keys("F1")
        self.assertEqual(self.m.read_port("COM1", 1), bytes([59]))
        self.m.keys("M-]")  # Alt+]: an extended key whose second byte is 27
        self.assertEqual(self.m.read_port("COM1", 1), bytes([27]))
        self.m.keys("Tab")
        self.assertEqual(self.m.read_port("COM2", 1), b"\t")
        self.assertTrue(self.m.running())
        self.assertEqual(com1.read(10) + com2.read(10), b"")

    def test_line_feed_and_both_backspaces(self):
        """Control-J is 10; the terminal's erase character is Backspace (8),
        the other of BS and DEL Control-Backspace (127)."""
        for erase, del_gives, bs_gives in (("^?", 8, 127), ("^H", 127, 8)):
            with self.subTest(erase=erase):
                m = Monitor(before=f"stty erase '{erase}';")
                self.addCleanup(m.close)
                start_and_pass_help(m)
                m.keys("C-j")
                self.assertEqual(m.read_port("COM2", 1), bytes([10]))
                m.keys("BSpace")  # tmux sends DEL for it
                self.assertEqual(m.read_port("COM2", 1), bytes([del_gives]))
                m.keys("C-h")
                self.assertEqual(m.read_port("COM2", 1), bytes([bs_gives]))
                m.close()

    def test_extended_key_at_the_wait_leaves_its_second_byte(self):
        self.m.wait_text("press any key")
        com2 = self.m.port("COM2")
        self.m.keys("F1")  # 0 answers the wait; 59 is the loop's first key
        self.m.wait_screen(lambda r: r[11].startswith(SEPARATOR), what="separator")
        self.assertEqual(self.m.read_port("COM2", 1), bytes([59]))
        self.assertEqual(com2.read(10), b"")

    def test_byte_e0_makes_the_next_key_plain(self):
        start_and_pass_help(self.m)
        self.m.literal("\u03b1")  # code page 437 byte 0xE0: the first byte of an extended key
        self.m.keys("Tab")         # so TAB is sent as 9 without switching the send port
        self.assertEqual(self.m.read_port("COM2", 1), b"\t")
        self.m.literal("\u03b1")
        self.m.keys("Escape")      # and ESC is sent as 27 without ending the run
        self.assertEqual(self.m.read_port("COM2", 1), bytes([27]))
        self.m.literal("z")
        self.assertEqual(self.m.read_port("COM2", 1), b"z")
        self.assertTrue(self.m.running())

    def check_last_keys_go_out(self, end, wait_for=b""):
        ports = [PtyPair(), PtyPair()]  # the test's own ptys outlive the run
        for p in ports:
            self.addCleanup(p.close)
        m = Monitor(com1=ports[0].path, com2=ports[1].path)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        pid = m.pid()
        m.literal("last words")
        got = b""
        while not got.startswith(wait_for):  # the program has read the keys this far
            got += ports[1].read_all(settle=0.002)
        end(m, pid)  # the run ends while the last bytes are still on their way
        self.assertEqual(m.exit_status(), 0)
        self.assertEqual(got + ports[1].read_all(), b"last words")

    def test_keys_typed_just_before_escape_still_go_out(self):
        self.check_last_keys_go_out(lambda m, pid: m.keys("Escape"))

    def test_bytes_on_their_way_at_sigterm_still_go_out(self):
        # A termination ends the run at once, so the test sends it when the
        # program has taken the keys: the last is still in the UART then
        # (a character takes 4 ms at 2400 baud).
        self.check_last_keys_go_out(lambda m, pid: os.kill(pid, signal.SIGTERM), wait_for=b"last word")

    def test_escape_ends_cleanly(self):
        ports = [PtyPair(), PtyPair()]
        for p in ports:
            self.addCleanup(p.close)
        m = Monitor(com1=ports[0].path, com2=ports[1].path)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        ports[1].write(b"hello")
        m.wait_screen(lambda r: r[12].startswith("hello"), what="text")
        m.literal("k")
        self.assertEqual(ports[1].read_all(), b"k")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertTrue(all(not r.strip() for r in m.screen()), m.text())
        self.assertEqual(ports[0].read_all() + ports[1].read_all(), b"")


class StatsFileTest(unittest.TestCase):
    def test_unwritable_stats_file_is_told_after_the_run(self):
        m = Monitor(env={"PC_STATS": "/nonexistent-dir/stats"})
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertIn("crosstap: PC_STATS: cannot write /nonexistent-dir/stats: No such file or directory\n",
                      m.stderr())


class FailedSetupTest(unittest.TestCase):
    def check(self, com1, com2, message):
        m = Monitor(com1=com1, com2=com2)
        self.addCleanup(m.close)
        m.wait_text("press any key")
        m.keys("Space")
        self.assertEqual(m.exit_status(), 0)
        screen = m.screen()
        self.assertEqual(screen[0].rstrip(), message)
        # Only that message: the other port's line was not reported, nothing drawn.
        self.assertTrue(all(not r.strip() for r in screen[1:]), m.text())

    def test_com1_missing(self):
        self.check("none", "pty", "ERROR: COM1 - COM_PortInit failed")

    def test_com2_missing(self):
        self.check("pty", "none", "ERROR: COM2 - COM_PortInit failed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
