"""SETUP of CROSSTAP.COM in DOSBox with its replies redirected from a file:
the dialog says what our machine's says, the block lands in the .COM on
the host's drive, and the next start reads the values back."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "e2e"))
import dosbox  # noqa: E402
from harness import EXE, Monitor  # noqa: E402

FIRST = (38400, 9600, 0, 2, 8, 7, 1, 1)   # the eight words, COM1 and COM2 side by side
SECOND = (19200, 4800, 1, 0, 7, 8, 2, 1)


def replies(words, line_end):
    values = (words[0], words[2], words[4], words[6], words[1], words[3], words[5], words[7])
    return line_end.join(str(v) for v in values) + line_end


def dialog(text):
    """The dialog's lines, up to its last line before the monitor starts."""
    lines = text.replace("\r\n", "\n").split("\n")
    return lines[:lines.index("press any key") + 1]


class SetupOnDos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # DOS reads keys from the redirected input too: the number input
        # stops at the last reply's CR, its LF answers "press any key" and
        # the ESC after it ends the monitor.
        files = {"R1.TXT": (replies(FIRST, "\r\n") + "\x1b").encode(),
                 "R2.TXT": (replies(SECOND, "\r\n") + "\x1b").encode()}
        with dosbox.DosBox(["CROSSTAP.COM"], files=files, screen=False, autoexec=[
                "CROSSTAP.COM SETUP < R1.TXT > OUT1.TXT",
                "CROSSTAP.COM setup < R2.TXT > OUT2.TXT",
                "exit"]) as box:
            cls.status = box.wait_exit(60)
            cls.out1 = box.file("OUT1.TXT").decode("ascii")
            cls.out2 = box.file("OUT2.TXT").decode("ascii")
            cls.block = dosbox.block_words(os.path.join(box.drive, "CROSSTAP.COM"))

    def test_block_written_and_read_back_by_the_next_start(self):
        self.assertEqual(self.status, 0)
        self.assertIn("Setup changed successfully\r\n", self.out1)
        self.assertIn("COM1: Current setup: Baud=38400  Parity=0  Databits=8  Stopbits=1\r\n", self.out2)
        self.assertIn("COM2: Current setup: Baud=9600  Parity=2  Databits=7  Stopbits=1\r\n", self.out2)
        self.assertEqual(self.block, SECOND)

    def test_dialog_as_on_our_machine(self):
        work = tempfile.mkdtemp(prefix="crosstap-dos-setup-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "crosstap")
        shutil.copy2(EXE, exe)
        with Monitor(args=["SETUP"], exe=exe, stdin_text=replies(FIRST, "\n")) as m:
            m.wait_text("press any key")
            ours = m.flat_text()
        self.assertEqual(dialog(self.out1), dialog(ours))
        # Before the first clear a DOS program ends its lines with CR LF.
        self.assertNotIn("\n", self.out1.replace("\r\n", ""))


if __name__ == "__main__":
    unittest.main()
