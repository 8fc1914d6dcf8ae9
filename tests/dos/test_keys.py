# SPDX-License-Identifier: MIT
"""Keys typed at CROSSTAP.COM in DOSBox: out of COM2 at start, TAB switches
the port and goes out of the new one, an extended key goes out as its second
byte, Control-C is key 3, and ESC ends the program back at a DOS prompt that takes commands.
Keys come from the keyboard, never from standard input: redirected, it feeds
SETUP's replies and nothing else."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import dosbox  # noqa: E402

SEPARATOR = "\u2500" * 79
# The program's status as the shell's ERRORLEVEL sees it, in a file.
STATUS = ["IF ERRORLEVEL 1 ECHO not zero> STATUS.TXT", "IF NOT ERRORLEVEL 1 ECHO zero> STATUS.TXT",
          "exit"]


class KeysOnDos(unittest.TestCase):
    def test_keys_tab_and_escape(self):
        with dosbox.DosBox(["CROSSTAP.COM", "GLYPHS.COM"], glyphs=True,
                           autoexec=["CROSSTAP.COM"]) as box:
            box.wait_screen(lambda rows: any(r.startswith("press any key") for r in rows),
                            what="help text")
            box.line(1), box.line(2)
            box.keys("space")
            box.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
            steps = [  # what is typed, then what each line sends
                (("type", "ab"), b"", b"ab"),
                (("keys", "Tab"), b"\t", b""),
                (("type", "cd"), b"cd", b""),
                (("keys", "F1"), b";", b""),  # 0, 59: the second byte goes out
                (("keys", "Tab"), b"", b"\t"),
                (("type", "e"), b"", b"e"),
                (("keys", "ctrl+c"), b"", b"\x03"),  # a key like any other: the program goes on
                (("type", "f"), b"", b"f"),
            ]
            for (how, what), com1, com2 in steps:
                with self.subTest(what):
                    getattr(box, how)(what)
                    for n, expected in ((1, com1), (2, com2)):
                        got = box.read_line(n, len(expected), timeout=5) if expected else b""
                        got += box.quiet_line(n, settle=0.4)
                        self.assertEqual(got, expected, f"COM{n}")
            box.keys("Escape")
            rows = box.wait_screen(lambda rows: any(r.rstrip() == "C:\\>" for r in rows),
                                   what="DOS prompt")
            self.assertEqual([r for r in rows if r.strip()], ["C:\\>".ljust(80)])
            box.type("exit")
            box.keys("Return")
            self.assertEqual(box.wait_exit(20), 0)


class RedirectedInput(unittest.TestCase):
    """Standard input at its end, no ESC in it: nothing goes out of COM2 of
    itself, the monitor waits for keys, and ESC at the keyboard ends it."""
    REPLIES = b"9600\r\n2\r\n7\r\n1\r\n19200\r\n0\r\n8\r\n2\r\n"
    CASES = [("< NUL", "CROSSTAP.COM < NUL", {}, (2400, 2400, 0, 0, 8, 8, 1, 1)),
             ("SETUP < replies", "CROSSTAP.COM SETUP < R.TXT", {"R.TXT": REPLIES},
              (9600, 19200, 2, 0, 7, 8, 1, 2))]

    def test_cases(self):
        for name, command, files, block in self.CASES:
            with self.subTest(name), dosbox.DosBox(["CROSSTAP.COM", "GLYPHS.COM"], glyphs=True,
                                                   files=files, autoexec=[command, *STATUS]) as box:
                box.wait_screen(lambda rows: any(r.startswith("press any key") for r in rows),
                                what="help text")
                box.line(1), box.line(2)
                self.assertEqual(box.quiet_line(2, settle=1.0), b"", "before the key")
                box.keys("space")
                box.wait_screen(lambda rows: rows[11].startswith(SEPARATOR), what="separator")
                self.assertEqual(box.quiet_line(2, settle=1.5), b"", "in the monitor")
                self.assertEqual(box.quiet_line(1, settle=0.1), b"")
                self.assertIsNone(box.proc.poll(), "the monitor waits for keys")
                box.keys("Escape")
                self.assertEqual(box.wait_exit(20), 0)
                self.assertEqual(box.file("STATUS.TXT").strip(), b"zero")
                self.assertEqual(dosbox.block_words(os.path.join(box.drive, "CROSSTAP.COM")), block)


if __name__ == "__main__":
    unittest.main()
