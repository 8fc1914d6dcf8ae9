# SPDX-License-Identifier: MIT
"""SETUP of CROSSTAP.COM in DOSBox with its replies redirected from a file:
the dialog says what our machine's says, the block lands in the .COM on
the host's drive, and the next start reads the values back. The replies are
all the file holds: "press any key" and the monitor take keys from the
keyboard."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "e2e"))
import dosbox  # noqa: E402
from harness import EXE, Monitor  # noqa: E402

SEPARATOR = "\u2500" * 79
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
        files = {"R1.TXT": replies(FIRST, "\r\n").encode(),
                 "R2.TXT": replies(SECOND, "\r\n").encode()}
        commands = ["CROSSTAP.COM SETUP < R1.TXT > OUT1.TXT", "CROSSTAP.COM setup < R2.TXT > OUT2.TXT"]
        with dosbox.DosBox(["CROSSTAP.COM", "GLYPHS.COM"], glyphs=True, files=files,
                           autoexec=[*commands, "exit"]) as box:
            for command in commands:
                # The dialog goes to the file; the shell's echo of the command
                # shows it has started. The key waits in the keyboard's buffer.
                box.wait_screen(lambda rows: any(r.rstrip() == "C:\\>" + command for r in rows),
                                what=command)
                box.keys("space")
                box.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
                box.keys("Escape")  # then the next command, or the exit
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


class BreakDuringDialog(unittest.TestCase):
    """Control-C at any prompt ends the run there, the executable byte for
    byte as it was: nothing is written before the last reply."""
    PROMPTS = ["baud (", "parity (", "databits (", "stopbits ("] * 2

    def test_at_each_prompt(self):
        with open(os.path.join(dosbox.DOS_DIR, "CROSSTAP.COM"), "rb") as f:
            original = f.read()
        for answered in range(len(self.PROMPTS)):
            with self.subTest(prompt=answered + 1), dosbox.DosBox(
                    ["CROSSTAP.COM", "GLYPHS.COM"], glyphs=True,
                    autoexec=["CROSSTAP.COM SETUP", "exit"]) as box:
                for n in range(answered + 1):
                    def at_prompt(rows, n=n):
                        shown = [r.rstrip() for r in rows if r.startswith(tuple(self.PROMPTS))]
                        return len(shown) == n + 1 and shown[-1].endswith(" :")
                    box.wait_screen(at_prompt, what=f"prompt {n + 1}")
                    if n < answered:
                        box.type("1")
                        box.keys("Return")
                box.keys("ctrl+c")
                try:
                    dosbox.wait_until(lambda: box.proc.poll() is not None, timeout=15,
                                      what="the run to end")
                except AssertionError:
                    raise AssertionError("the run went on:\n" + "\n".join(box.screen()))
                self.assertEqual(box.file("CROSSTAP.COM"), original)


if __name__ == "__main__":
    unittest.main()
