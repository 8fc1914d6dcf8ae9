# SPDX-License-Identifier: MIT
"""The build's last step, place_executable LINKED TARGET, on small programs made
here: TARGET stays as it is while its code is LINKED's; otherwise LINKED takes
its place with TARGET's settings, by a new file renamed over it."""
import os
import shutil
import subprocess
import tempfile
import unittest

PLACE = os.environ.get("CROSSTAP_PLACE", os.path.join(os.getcwd(), "build", "tools", "place_executable"))
MARKER = b"~EXE^DATA^" + b"MARKER~\0"
SHIPPED = MARKER + bytes(range(16))
TYPED = MARKER + bytes(range(100, 116))
STAMP = 662_713_200
OLD = 1_000_000_000


class PlaceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="crosstap-place-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.linked = os.path.join(self.dir, "linked")
        self.target = os.path.join(self.dir, "crosstap")

    def make(self, path, content, mode=0o755, mtime=OLD):
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        os.utime(path, (mtime, mtime))

    def place(self):
        out = subprocess.run([PLACE, self.linked, self.target], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        return out.stdout

    def content(self):
        with open(self.target, "rb") as f:
            return f.read()

    def entries(self):
        return sorted(os.listdir(self.dir))

    def test_no_program_yet(self):
        self.make(self.linked, b"code" + SHIPPED + b"data", 0o750)
        self.place()
        self.assertEqual(self.content(), b"code" + SHIPPED + b"data")
        self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o750)

    def test_same_code_left_alone(self):
        """Whatever its settings and date: a build with nothing new undoes no SETUP."""
        for block, mtime in ((TYPED, STAMP), (SHIPPED, OLD)):
            with self.subTest(block=block):
                self.make(self.linked, b"code" + SHIPPED + b"data")
                self.make(self.target, b"code" + block + b"data", mtime=mtime)
                inode = os.stat(self.target).st_ino
                self.place()
                self.assertEqual(self.content(), b"code" + block + b"data")
                self.assertEqual((os.stat(self.target).st_ino, os.stat(self.target).st_mtime), (inode, mtime))

    def test_new_code_carries_the_settings(self):
        cases = [
            # (old program, what the new one holds, date kept)
            ("typed settings", b"old" + TYPED + b"x", b"new code" + TYPED + b"data", True),
            ("shipped settings", b"old" + SHIPPED + b"x", b"new code" + SHIPPED + b"data", False),
            ("no block", b"old program", b"new code" + SHIPPED + b"data", False),
            ("two blocks", b"a" + TYPED + TYPED, b"new code" + SHIPPED + b"data", False),
            ("cut short", b"old" + TYPED[:30], b"new code" + SHIPPED + b"data", False),
        ]
        for name, old, new, dated in cases:
            with self.subTest(name):
                self.make(self.linked, b"new code" + SHIPPED + b"data")
                self.make(self.target, old, mtime=STAMP)
                inode = os.stat(self.target).st_ino
                self.place()
                self.assertEqual(self.content(), new)
                self.assertNotEqual(os.stat(self.target).st_ino, inode)
                self.assertEqual(os.stat(self.target).st_mtime == STAMP, dated)
                self.assertEqual(self.entries(), ["crosstap", "linked"])

    def test_same_size_other_code(self):
        self.make(self.linked, b"code" + SHIPPED + b"dat2")
        self.make(self.target, b"code" + TYPED + b"data", mtime=STAMP)
        self.place()
        self.assertEqual(self.content(), b"code" + TYPED + b"dat2")

    def test_running_program_is_not_written(self):
        """The program being replaced runs on from its own file."""
        shutil.copy(shutil.which("sleep"), self.target)
        with open(self.target, "ab") as f:
            f.write(TYPED)
        os.chmod(self.target, 0o755)
        proc = subprocess.Popen([self.target, "30"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.make(self.linked, b"new code" + SHIPPED)
        self.place()
        self.assertEqual(self.content(), b"new code" + TYPED)
        self.assertIsNone(proc.poll())

    def test_unreadable_linked_program_fails(self):
        out = subprocess.run([PLACE, os.path.join(self.dir, "absent"), self.target],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertIn("absent", out.stderr)
        self.assertEqual(self.entries(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
