# SPDX-License-Identifier: MIT
"""The manual page renders cleanly, and cmake --install gives a prefix whose
executable runs and keeps its own settings."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, block_words, start_and_pass_help  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(SOURCE, "crosstap.1")
BUILD = os.environ.get("CROSSTAP_BUILD_DIR", os.path.join(os.getcwd(), "build"))


def render(page):
    return subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, MANWIDTH="80", LANG="C.UTF-8", LC_ALL="C.UTF-8"))


def current_line(port, baud, parity, data, stop):
    return f"COM{port}: Current setup: Baud={baud}  Parity={parity}  Databits={data}  Stopbits={stop}"


class ManualPageTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        r = render(PAGE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        text = r.stdout
        for needed in ("SETUP", "PC_COM1", "PC_PACING", "PC_CAPTURE", "EXIT STATUS", "write", "permission",
                       "socat", "picocom", "miniterm"):
            self.assertIn(needed, text)
        for row in (r"Control-Backspace +127\n", r"Control-J \(Control-Enter\) +10\n"):  # the key table's rows
            self.assertRegex(text, row)
        self.assertLessEqual(max(len(line) for line in text.splitlines()), 80)


class ManualPageLintTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("mandoc"), "mandoc is not installed")
    def test_mandoc_finds_no_warning(self):
        r = subprocess.run(["mandoc", "-Tlint", "-W", "warning", PAGE], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), "the .TH date among them: a full date")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="crosstap-prefix-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        self.first = self.install()
        self.exe = os.path.join(self.prefix, "bin", "crosstap")

    def install(self):
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_an_executable_left_alone_is_up_to_date(self):
        self.assertIn(f"-- Installing: {self.exe}\n", self.first)
        again = self.install()
        self.assertIn(f"-- Up-to-date: {self.exe}\n", again)
        self.assertNotIn("Installing", again)

    def setup_lines(self):
        m = Monitor(args=["SETUP"], exe=self.exe, stdin_text="\n" * 8)
        self.addCleanup(m.close)
        m.wait_text("press any key")
        return m.flat_text()

    def test_prefix_holds_the_executable_and_page(self):
        self.assertTrue(os.access(self.exe, os.X_OK))
        page = os.path.join(self.prefix, "share", "man", "man1", "crosstap.1")
        r = render(page)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = subprocess.run([self.exe, "--version"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("crosstap "))
        # The completion where bash looks for it, and it completes for the installed program.
        completion = os.path.join(self.prefix, "share", "bash-completion", "completions", "crosstap")
        script = (f"source {completion}; COMP_WORDS=({self.exe} --lis); COMP_CWORD=1; _crosstap; "
                  "echo \"${COMPREPLY[@]}\"")
        r = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, timeout=20)
        self.assertEqual((r.stdout, r.stderr), ("--list\n", ""))

    def test_installed_setup_writes_the_installed_file(self):
        with open(EXE, "rb") as f:
            built = f.read()
        m = Monitor(args=["SETUP"], exe=self.exe, stdin_text="9600 2 7 1 19200 0 8 2\n")
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        shown = self.setup_lines()
        self.assertIn(current_line(1, 9600, 2, 7, 1), shown)
        self.assertIn(current_line(2, 19200, 0, 8, 2), shown)
        with open(EXE, "rb") as f:
            self.assertEqual(f.read(), built, "SETUP on the installed copy changed the built one")
        self.install()  # installing again keeps what the installed copy stored
        shown = self.setup_lines()
        self.assertIn(current_line(1, 9600, 2, 7, 1), shown)
        self.assertIn(current_line(2, 19200, 0, 8, 2), shown)


def section_names(path):
    """The names of an ELF file's sections (readelf, from binutils)."""
    r = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True)
    return {word for line in r.stdout.splitlines() for word in line.replace("]", "] ").split()
            if word.startswith(".")}


class StripTest(unittest.TestCase):
    def test_install_strip_strips_and_keeps_the_settings(self):
        prefix = tempfile.mkdtemp(prefix="crosstap-strip-")
        self.addCleanup(shutil.rmtree, prefix, True)
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--strip"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        exe = os.path.join(prefix, "bin", "crosstap")
        self.assertNotIn(".symtab", section_names(exe))
        self.assertIn(".symtab", section_names(EXE), "the build's own copy keeps its symbols")
        self.assertEqual(block_words(exe), block_words(EXE))
        r = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout.split()[0]), (0, "crosstap"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
