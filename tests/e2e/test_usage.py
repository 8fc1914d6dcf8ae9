# SPDX-License-Identifier: MIT
"""--help and --version are answered by the machine, with no terminal and no
wiring; every other argument still goes to the program."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, start_and_pass_help  # noqa: E402


def run_detached(*args):
    """The executable with no controlling terminal and nothing on standard input."""
    return subprocess.run(["setsid", EXE, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=20, env=dict(os.environ, PC_COM1="pty", PC_COM2="pty"))


class UsageTest(unittest.TestCase):
    def test_help_words(self):
        for word in ("--help", "-h"):
            with self.subTest(word=word):
                r = run_detached(word)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")  # no ptys made, nothing said about them
                for needed in ("SETUP", "TAB", "ESC", "PC_COM1", "PC_COM2", "pty:PATH", "tcp:HOST:PORT",
                               "rfc2217:HOST:PORT", "loop", "none", "PC_PACING", "PC_CAPTURE", "PC_LOAD",
                               "Exit status", "write permission"):
                    self.assertIn(needed, r.stdout)
                self.assertLessEqual(max(len(line) for line in r.stdout.splitlines()), 79)

    def test_version_words(self):
        for word in ("--version", "-V"):
            with self.subTest(word=word):
                r = run_detached(word)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, r"^crosstap \d+\.\d+")
                self.assertEqual(len(r.stdout.splitlines()), 1)

    def test_help_in_a_terminal_leaves_it_alone(self):
        m = Monitor(args=["--help"])
        self.addCleanup(m.close)
        self.assertEqual(m.exit_status(), 0)
        self.assertIn("See crosstap(1).", m.flat_text())
        self.assertNotIn("COM1:", m.stderr())


class OtherArgumentsTest(unittest.TestCase):
    def test_the_programs_words_start_the_monitor(self):
        for args in (["monitor"], ["monitor", "x"]):
            with self.subTest(args=args):
                m = Monitor(args=args)
                try:
                    start_and_pass_help(m)
                    m.port("COM2").write(b"hi\r\n")
                    m.wait_text("hi")
                    m.keys("Escape")
                    self.assertEqual(m.exit_status(), 0)
                finally:
                    m.close()

    def test_unknown_options_refused_before_the_screen(self):
        for args, named in ((["--bogus"], "--bogus"), (["-x"], "-x"), (["--HELP"], "--HELP"),
                            (["monitor", "--rat=9600"], "--rat")):
            with self.subTest(args=args):
                m = Monitor(args=args)
                try:
                    self.assertEqual(m.exit_status(), 2)
                    self.assertEqual(m.stderr(), f"crosstap: unknown option {named} "
                                                 "(crosstap --help lists the options)\n")
                    self.assertNotIn("CROSSTAP", m.flat_text())  # the program never started
                finally:
                    m.close()


class AnswerNotWrittenTest(unittest.TestCase):
    """An answer that cannot be written is an error, said on standard error."""

    def test_full_output(self):
        for word in ("--help", "-h", "--version", "-V", "--list"):
            with self.subTest(word=word):
                with open("/dev/full", "w") as full:
                    r = subprocess.run([EXE, word], stdout=full, stdin=subprocess.DEVNULL, capture_output=False,
                                       stderr=subprocess.PIPE, text=True, timeout=20)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "crosstap: cannot write the answer: No space left on device\n")


class DeviceArgumentTest(unittest.TestCase):
    """A device named as an argument, as picocom and tio take it, wires COM1:
    no hint any more, the wire is taken (and refused as PC_COM1 would be)."""

    def test_a_device_argument_is_the_wire(self):
        r = run_detached("/dev/null")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "COM1: /dev/null is not a terminal device\n")

    def test_setup_stays_silent(self):
        work = tempfile.mkdtemp(prefix="crosstap-usage-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "crosstap")
        shutil.copy2(EXE, exe)  # SETUP writes its file: a copy of the test's own
        m = Monitor(args=["SETUP"], exe=exe, stdin_text="\n" * 8)
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertNotIn("crosstap:", m.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
