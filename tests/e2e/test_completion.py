# SPDX-License-Identifier: MIT
"""The bash completion function, run in bash against the built executable:
options, wire keywords, line rates, the values after "=", and the ports
--list finds."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "completion", "crosstap")


def complete(*words, exe=EXE):
    """What the completion offers for the last of words, as bash splits a line
    (COMP_WORDBREAKS holds "=": --pacing=o is --pacing, =, o)."""
    words = [exe, *words]
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    script = (f"source '{SCRIPT}'; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _crosstap; "
              "printf '%s\\n' \"${COMPREPLY[@]}\"")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return sorted(line for line in r.stdout.splitlines() if line)


class CompletionTest(unittest.TestCase):
    def test_table(self):
        cases = [
            (("--ra",), ["--rate", "--rate1", "--rate2"]),
            (("--c",), ["--capture", "--clock1", "--clock2", "--com1", "--com2"]),
            (("-b", "25"), ["250000"]),
            (("--rate1", "1"), ["1000000", "115200", "1500000", "19200"]),
            (("--pacing", "=", "o"), ["off", "on"]),
            (("--pacing", "="), ["off", "on"]),
            (("--clock2", "2"), ["2", "24"]),
            (("lo",), ["loop"]),
            (("-1", "n"), ["none"]),
            (("rf",), ["rfc2217:"]),
            (("SET",), ["SETUP"]),
            (("/dev/ttyS0", "--com2", "t"), ["tcp:"]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(*words), want)

    def test_files_for_the_capture_and_paths(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("run.cap", "run.old"):
                open(os.path.join(d, name), "w").close()
            self.assertEqual(complete("-w", os.path.join(d, "run.c")), [os.path.join(d, "run.cap")])
            self.assertEqual(complete("replay:" + os.path.join(d, "run.o")), ["replay:" + os.path.join(d, "run.old")])

    def test_the_ports_the_list_finds(self):
        listed = subprocess.run([EXE, "--list"], capture_output=True, text=True, timeout=20).stdout.split("\n")
        ports = sorted(line.split()[0] for line in listed if line.startswith("/dev/"))
        offered = complete("")
        for port in ports:
            self.assertIn(port, offered)
        for word in ("pty", "loop", "none", "tcp:", "rfc2217:", "replay:", "SETUP"):
            self.assertIn(word, offered)


if __name__ == "__main__":
    unittest.main(verbosity=2)
