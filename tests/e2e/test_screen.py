# SPDX-License-Identifier: MIT
"""The text screen as the user's terminal shows it: code page 437 glyphs in
their cells, the cursor at the text position, a too-small terminal."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import SEPARATOR, Monitor, start_and_pass_help  # noqa: E402

NOTICE = "crosstap needs an 80x25 terminal (now 60x20)"


class ScreenTest(unittest.TestCase):
    def setUp(self):
        self.m = Monitor()
        self.addCleanup(self.m.close)
        start_and_pass_help(self.m)

    def test_high_bytes_show_as_their_glyphs(self):
        data = bytes(range(0x80, 0x100))  # one full row and 48 cells of the next
        want = data.decode("cp437")  # 0xB3 is U+2502, 0xFF U+00A0
        self.m.port("COM2").write(data)
        self.m.wait_screen(lambda r: r[13].startswith(want[80:]), what="second row of glyphs")
        self.assertEqual(self.m.row(13), want[:80])
        self.assertEqual(self.m.row(14), want[80:].ljust(80))
        self.assertEqual(self.m.cursor(), (14, 49))

    def test_small_terminal_gets_a_notice_then_the_picture_back(self):
        self.m.port("COM2").write(b"hello")
        self.m.wait_screen(lambda r: r[12].startswith("hello"), what="text")
        self.m.resize(60, 20)
        self.m.wait_screen(lambda r: r[0].rstrip() == NOTICE, what="notice")
        self.assertTrue(all(not r.strip() for r in self.m.screen()[1:]), self.m.text())
        self.m.port("COM2").write(b" world")  # drawn once the terminal fits again
        self.m.resize(80, 25)
        self.m.wait_screen(lambda r: r[12].startswith("hello world"), what="picture back")
        screen = self.m.screen()
        self.assertEqual(screen[11], SEPARATOR + " ")
        self.assertTrue(all(not r.strip() for i, r in enumerate(screen) if i not in (11, 12)), self.m.text())
        self.assertEqual(self.m.cursor(), (13, 12))


if __name__ == "__main__":
    unittest.main(verbosity=2)
