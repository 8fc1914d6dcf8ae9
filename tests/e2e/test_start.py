# SPDX-License-Identifier: MIT
"""./start on a fresh copy of the project shows the build moving, then runs
the program with the arguments it was given; the settings SETUP stores there
survive the builds that follow."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import SEPARATOR, Monitor, block_words  # noqa: E402

STAMP = 662_713_200  # 1991-01-01 07:00:00 UTC
SHIPPED = (2400, 2400, 0, 0, 8, 8, 1, 1)
TYPED = (9600, 19200, 2, 0, 7, 8, 1, 2)
BUILD_TIMEOUT = 600  # a first build, on a machine that may be busy building too

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fresh_copy(into):
    ignore = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__")
    shutil.copytree(SOURCE, into, ignore=ignore, symlinks=True)



def current_line(port, baud, parity, data, stop):
    return f"COM{port}: Current setup: Baud={baud}  Parity={parity}  Databits={data}  Stopbits={stop}"


class StartTest(unittest.TestCase):
    def test_fresh_build_shows_progress_then_runs(self):
        work = tempfile.mkdtemp(prefix="crosstap-start-")
        self.addCleanup(shutil.rmtree, work, True)
        tree = os.path.join(work, "tree")
        fresh_copy(tree)
        m = Monitor(args=["--version"], exe=os.path.join(tree, "start"))
        self.addCleanup(m.close)
        self.assertEqual(m.exit_status(timeout=280), 0, m.stderr())
        shown = m.stderr()
        self.assertIn("Build files have been written", shown)
        self.assertRegex(shown, r"\[ *\d+%\] Building CXX object")
        self.assertIn("Built target crosstap", shown)
        self.assertRegex(m.flat_text(), r"crosstap \d+\.\d+")


class FailedStartTest(unittest.TestCase):
    def test_a_set_up_that_fails_is_told_at_once(self):
        """./start that ends before the program (tools/deps failed, say: apt
        held by another run) fails the wait for the program at once, with
        what it said, instead of waiting out the build's time."""
        work = tempfile.mkdtemp(prefix="crosstap-start-")
        self.addCleanup(shutil.rmtree, work, True)
        tree = os.path.join(work, "tree")
        fresh_copy(tree)
        deps = os.path.join(tree, "tools", "deps")
        with open(deps, "w") as f:
            f.write("#!/bin/sh\necho 'tools/deps: apt-get could not install man-db' >&2\nexit 1\n")
        m = Monitor(exe=os.path.join(tree, "start"))
        self.addCleanup(m.close)
        began = time.monotonic()
        with self.assertRaises(AssertionError) as failed:
            m.wait_text("press any key", timeout=BUILD_TIMEOUT)
        self.assertLess(time.monotonic() - began, 30)
        self.assertIn("the run ended (status 1)", str(failed.exception))
        self.assertIn("tools/deps: apt-get could not install man-db", str(failed.exception))


class SettingsTest(unittest.TestCase):
    """The settings SETUP stored survive the builds that follow (nothing to
    link, or a code change that relinks), and two ./start at once both run."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-start-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.project = os.path.join(self.work, "project")
        fresh_copy(self.project)
        self.exe = os.path.join(self.project, "build", "crosstap")

    def start(self, *args, replies=None):
        m = Monitor(args=args, exe=os.path.join(self.project, "start"), stdin_text=replies)
        self.addCleanup(m.close)
        return m

    def wait_help(self, m):
        try:
            m.wait_text("press any key", timeout=BUILD_TIMEOUT)
        except AssertionError:
            raise AssertionError("./start did not reach the program: " + m.stderr())

    def quit(self, m):
        m.keys("Space")
        m.wait_screen(lambda r: r[11].startswith(SEPARATOR), what="monitor")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def assert_typed_kept(self):
        self.assertEqual(block_words(self.exe), TYPED)
        self.assertEqual(int(os.stat(self.exe).st_mtime), STAMP)

    def test_settings_survive_builds(self):
        m = self.start("SETUP", replies="9600 2 7 1 19200 0 8 2\n")
        self.wait_help(m)
        self.assertIn("Setup changed successfully", m.flat_text())
        self.quit(m)
        self.assert_typed_kept()
        inode = os.stat(self.exe).st_ino

        # Nothing to link: the file is left as SETUP left it.
        m = self.start()
        self.wait_help(m)
        self.quit(m)
        self.assert_typed_kept()
        self.assertEqual(os.stat(self.exe).st_ino, inode)

        # A code change relinks; two starts at once both build and run, and
        # the new program has the stored settings and their date.
        with open(os.path.join(self.project, "app", "monitor.cpp"), "a") as f:
            f.write("\nint crosstap_rebuilt() { return 1991; }\n")
        both = [self.start(), self.start()]
        for m in both:
            self.wait_help(m)
        for m in both:
            self.quit(m)
        self.assertNotEqual(os.stat(self.exe).st_ino, inode)
        self.assert_typed_kept()
        self.assertEqual(block_words(os.path.join(self.project, "build", "linked", "crosstap")),
                         SHIPPED)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.exe))).count("crosstap"), 1)
        self.assertFalse([n for n in os.listdir(os.path.dirname(self.exe)) if ".crosstap" in n])

        m = self.start("SETUP", replies="")
        self.wait_help(m)
        self.assertIn(current_line(1, *TYPED[0::2]), m.flat_text())
        self.assertIn(current_line(2, *TYPED[1::2]), m.flat_text())
        self.quit(m)


if __name__ == "__main__":
    unittest.main(verbosity=2)
