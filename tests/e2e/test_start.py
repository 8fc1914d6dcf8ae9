"""./start on a fresh copy of the project shows the build moving, then runs
the program with the arguments it was given."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fresh_copy(into):
    ignore = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__")
    shutil.copytree(SOURCE, into, ignore=ignore, symlinks=True)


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
