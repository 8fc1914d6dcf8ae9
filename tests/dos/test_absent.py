# SPDX-License-Identifier: MIT
"""A port that is not there: with DOSBox's COM1 (or COM2) switched off,
CROSSTAP.COM ends with the same line as the program on our machine with
that port wired to nothing, and DOS takes over again."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "e2e"))
import dosbox  # noqa: E402
from harness import Monitor  # noqa: E402


class AbsentPort(unittest.TestCase):
    CASES = [("COM1", ("disabled", "nullmodem"), {"com1": "none"}),
             ("COM2", ("nullmodem", "disabled"), {"com2": "none"})]

    def test_cases(self):
        for name, serial, wiring in self.CASES:
            with self.subTest(name):
                with Monitor(**wiring) as m:
                    m.wait_text("press any key")
                    m.keys("Space")
                    self.assertEqual(m.exit_status(), 0)
                    ours = m.screen()
                line = f"ERROR: {name} - COM_PortInit failed"
                self.assertEqual(ours[0].rstrip(), line)
                with dosbox.DosBox(["CROSSTAP.COM", "GLYPHS.COM"], glyphs=True, serial=serial,
                                   autoexec=["CROSSTAP.COM"]) as box:
                    box.wait_screen(lambda rows: any(r.startswith("press any key") for r in rows),
                                    what="help text")
                    box.keys("space")
                    rows = box.wait_screen(lambda rows: rows[2].startswith("C:\\>"),
                                           what="DOS prompt")
                    self.assertEqual(rows[0], ours[0])
                    self.assertEqual(rows[1].strip(), "")


if __name__ == "__main__":
    unittest.main()
