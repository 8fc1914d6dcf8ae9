# SPDX-License-Identifier: MIT
"""The manual page's key table, typed row by row at a real terminal with the
capture on: every byte the page says a key sends is the byte that went out
(the capture's tx events), and every row of the table is typed."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, start_and_pass_help, wait_until  # noqa: E402

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "crosstap.1")

CSI, SS3 = "\x1b[", "\x1bO"
F1_F4 = "PQRS"
F5_F10 = (15, 17, 18, 19, 20, 21)


def function_keys(mod):
    """F1 to F10 as an xterm sends them, held with modifier MOD (1: none)."""
    if mod == 1:
        return [SS3 + c for c in F1_F4] + [f"{CSI}{n}~" for n in F5_F10]
    return [f"{CSI}1;{mod}{c}" for c in F1_F4] + [f"{CSI}{n};{mod}~" for n in F5_F10]


# What a terminal sends for the keys of each row, in the order of the
# examples the row names (its bytes in parentheses where it gives some).
TYPED = {
    "printable key": ["a", "\u00e9"],
    "Enter": ["\r"],
    "Control-J (Control-Enter)": ["\n"],
    "Backspace": ["\x7f"],  # the pty's erase character, DEL
    "Control-Backspace": ["\x08"],
    "TAB": ["\t"],
    "Control-letter": ["\x01", "\x03"],
    "Control-@": ["\x00"],
    "F1 to F10": function_keys(1),
    "F11, F12": [CSI + "23~", CSI + "24~"],
    "Shift-F1 to Shift-F10": function_keys(2),
    "Control-F1 to Control-F10": function_keys(5),
    "Alt-F1 to Alt-F10": function_keys(3),
    "Shift-TAB": [CSI + "Z"],
    "Alt-letter": ["\x1ba"],
    "Alt-Esc": ["\x1b\x1b"],
    "Up, Down, Left, Right": [CSI + "A", CSI + "B", CSI + "D", CSI + "C"],
    "Home, End": [CSI + "H", CSI + "F"],
    "Page Up, Page Down": [CSI + "5~", CSI + "6~"],
    "Insert, Delete": [CSI + "2~", CSI + "3~"],
    "Control-Left, Control-Right": [CSI + "1;5D", CSI + "1;5C"],
    "Shift with a cursor key": [CSI + "1;2A"],
    "Alt with a cursor key": [CSI + "1;3A"],
}


def plain(roff):
    """A table cell as the page shows it."""
    return (roff.replace("\\-", "-").replace("\\(aq", "'").replace("\\('e", "\u00e9"))


def stated_bytes(cell):
    """The bytes a row's second column states: its examples in parentheses
    where they hold numbers, else its numbers ("59 to 68" is ten)."""
    inner = re.search(r"\(([^)]*\d[^)]*)\)", cell)
    text = inner.group(1) if inner else cell
    out = []
    for first, last in re.findall(r"(\d+)(?:\s+to\s+(\d+))?", text):
        out += range(int(first), int(last or first) + 1)
    return out


def key_table():
    """The rows of the KEYS section's table: (label, bytes)."""
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    section = page[page.index(".SH KEYS"):]
    section = section[:section.index("\n.SH ")]
    table = section[section.index(".TS\n"):section.index("\n.TE")]
    rows = [line.split("\t") for line in table.split("\n")[2:]]  # after .TS and its format
    return [(plain(label), stated_bytes(plain(cell))) for label, cell in rows]


def sent_bytes(capture):
    """Every byte the capture's last run shows going out, both ports in order."""
    with open(capture, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    for line in lines:
        cols = line.split("\t")
        if len(cols) >= 4 and cols[2] == "tx":
            out += [int(h, 16) for h in cols[3].split()]
    return out


class KeyTable(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-keys-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_every_row_types_what_it_says(self):
        rows = key_table()
        self.assertEqual(sorted(label for label, _ in rows), sorted(TYPED), "the page's rows and the typed keys")
        capture = os.path.join(self.work, "keys.cap")
        expected = []
        with Monitor(exe=EXE, env={"PC_CAPTURE": capture}) as m:
            start_and_pass_help(m)
            for label, stated in rows:
                keys = TYPED[label]
                self.assertEqual(len(keys), len(stated), f"{label}: a key for each byte the page states")
                for key in keys:
                    m.keys("-H", *(f"{b:02x}" for b in key.encode("utf-8")))
                    time.sleep(0.12)  # past the Esc wait: ESC ESC is Alt-Esc, not the start of more
                expected += stated
            m.keys("Escape")
            self.assertEqual(m.exit_status(), 0)
        got = sent_bytes(capture)
        self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main()
