"""Keys typed at CROSSTAP.COM in DOSBox: out of COM2 at start, TAB switches
the port and goes out of the new one, an extended key goes out as its second
byte, Control-C is key 3, and ESC ends the program back at a DOS prompt that takes commands."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import dosbox  # noqa: E402

SEPARATOR = "\u2500" * 79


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


if __name__ == "__main__":
    unittest.main()
