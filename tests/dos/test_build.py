# SPDX-License-Identifier: MIT
"""The MS-DOS build's own checks: the built CROSSTAP.COM fits one segment
with its heap and stack and holds the setup block's marker once, and the
build refuses an image that needs a static constructor or leaves no room,
and source that reaches past pc/pc.h into the emulated machine."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import dosbox  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "realpc", "build")


class BuiltImage(unittest.TestCase):
    def test_fits_a_com_and_holds_the_block_once(self):
        path = os.path.join(dosbox.DOS_DIR, "CROSSTAP.COM")
        size = os.path.getsize(path)
        # Loaded at 0x100; the heap (two ports' queues) and stack come after.
        self.assertLess(0x100 + size + 2 * (4096 + 1024) + 6144, 0x10000)
        self.assertEqual(dosbox.block_words(path), (2400, 2400, 0, 0, 8, 8, 1, 1))
        with open(path, "rb") as f:
            image = f.read()
        self.assertEqual(image.count(dosbox.MARKER[:-1]), 1)


class OutputFolder(unittest.TestCase):
    def test_holds_the_com_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as src, tempfile.TemporaryDirectory() as out:
            probe = os.path.join(src, "probe.cpp")
            with open(probe, "w") as f:
                f.write('#include "pc/pc.h"\nint program_main(int, char**) { return 0; }\n')
            run = subprocess.run([BUILD, out, "PROBE", probe], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(os.listdir(out), ["PROBE.COM"])


class RefusedImages(unittest.TestCase):
    CASES = [
        ("a static constructor",
         "struct Counter { int n; Counter() : n(int(pc_bios_word(0x6C))) {} };\nCounter counter;\n"
         "int program_main(int, char**) { return counter.n; }\n",
         ".init_array is not empty"),
        ("a header of the emulated machine: only pc/pc.h is shared",
         '#include "pc/board/machine.h"\nint program_main(int, char**) { return 0; }\n',
         "pc/board/machine.h: No such file"),
        ("no room for the heap and stack",
         "char big[50000] = {1};\nint program_main(int, char**) { return big[pc_bios_word(0x6C)]; }\n",
         "exceed one segment"),
    ]

    def test_cases(self):
        for what, source, message in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                src = os.path.join(d, "probe.cpp")
                with open(src, "w") as f:
                    f.write('#include "pc/pc.h"\n' + source)
                run = subprocess.run([BUILD, d, "PROBE", src], capture_output=True, text=True)
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertIn(message, run.stderr)
                self.assertEqual(os.listdir(d), ["probe.cpp"])


if __name__ == "__main__":
    unittest.main()
