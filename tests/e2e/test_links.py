# SPDX-License-Identifier: MIT
"""The default pty wiring's stable links: COM1 and COM2 in a folder of the
user's own, a folder per concurrent run, all removed at the end."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

import serial  # python3-serial

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, start_and_pass_help, wait_until  # noqa: E402


def program_pid(m):
    """The program: the child of the shell the tmux pane runs."""
    shell = m._tmux("display-message", "-p", "-t", "m", "#{pane_pid}").stdout.strip()
    out = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout.split()
    return int(out[0])


class StableLinksTest(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="crosstap-runtime-")
        os.chmod(self.runtime, 0o700)
        self.addCleanup(shutil.rmtree, self.runtime, True)

    def start(self, runtime=None):
        env = {"PC_COM1": "pty", "PC_COM2": "pty",
               "XDG_RUNTIME_DIR": self.runtime if runtime is None else runtime}
        m = Monitor(env=env)
        m.links = {}  # the program's own links, not the harness's: the test opens them itself
        self.addCleanup(m.close)
        m.wait_text("press any key")
        return m

    def printed(self, m):
        """{port: (pty, link)} from the lines on standard error."""
        wait_until(lambda: len(re.findall(r"linked as", m.stderr())) == 2, what="both links printed")
        found = re.findall(r"^(COM[12]): (/dev/pts/\d+), linked as (\S+)$", m.stderr(), re.M)
        return {port: (pty, link) for port, pty, link in found}

    def test_links_lead_to_the_ptys_and_carry_bytes(self):
        m = self.start()
        links = self.printed(m)
        folder = os.path.join(self.runtime, "crosstap")
        self.assertEqual(links["COM1"][1], os.path.join(folder, "COM1"))
        self.assertEqual(links["COM2"][1], os.path.join(folder, "COM2"))
        for pty, link in links.values():
            self.assertEqual(os.readlink(link), pty)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        start_and_pass_help(m)
        with serial.Serial(links["COM2"][1], 2400, timeout=0.2) as peer:
            peer.write(b"through the link\r\n")
            m.wait_text("through the link")
            m.keys("x")
            wait_until(lambda: peer.read(1) == b"x", what="key out of COM2")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertFalse(os.path.exists(folder), os.listdir(self.runtime))

    def test_second_run_gets_its_own_folder(self):
        first = self.start()
        one = self.printed(first)
        second = self.start()
        two = self.printed(second)
        self.assertEqual(two["COM1"][1], os.path.join(self.runtime, "crosstap-2", "COM1"))
        self.assertNotEqual(one["COM1"][0], two["COM1"][0])
        self.assertEqual(os.readlink(one["COM1"][1]), one["COM1"][0])  # the first run's are untouched
        second.keys("Space")
        second.keys("Escape")
        self.assertEqual(second.exit_status(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.runtime, "crosstap-2")))
        self.assertEqual(os.readlink(one["COM2"][1]), one["COM2"][0])
        os.kill(program_pid(first), signal.SIGTERM)  # a signal removes them too
        self.assertEqual(first.exit_status(), 0)
        self.assertEqual(os.listdir(self.runtime), [])

    def test_folder_left_by_a_killed_run_is_taken_over(self):
        m = self.start()
        links = self.printed(m)
        os.kill(program_pid(m), signal.SIGKILL)
        m.exit_status()
        folder = os.path.join(self.runtime, "crosstap")
        self.assertTrue(os.path.islink(links["COM1"][1]))  # nothing could remove them
        again = self.start()
        new = self.printed(again)
        self.assertEqual(new["COM1"][1], links["COM1"][1])
        self.assertEqual(os.readlink(new["COM1"][1]), new["COM1"][0])
        again.keys("Space")
        again.keys("Escape")
        self.assertEqual(again.exit_status(), 0)
        self.assertFalse(os.path.exists(folder))

    def test_folder_not_of_our_own_is_passed_over(self):
        elsewhere = tempfile.mkdtemp(prefix="crosstap-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        os.symlink(elsewhere, os.path.join(self.runtime, "crosstap"))  # a link, not a folder
        open_to_all = os.path.join(self.runtime, "crosstap-2")
        os.mkdir(open_to_all)
        os.chmod(open_to_all, 0o777)
        m = self.start()
        links = self.printed(m)
        self.assertEqual(links["COM1"][1], os.path.join(self.runtime, "crosstap-3", "COM1"))
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(os.listdir(open_to_all), [])

    def test_without_runtime_folder_under_tmp(self):
        m = self.start(runtime="")
        links = self.printed(m)
        self.assertRegex(links["COM1"][1], rf"^/tmp/crosstap-{os.geteuid()}(-\d+)?/COM1$")
        folder = os.path.dirname(links["COM1"][1])
        m.keys("Space")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertFalse(os.path.exists(folder))

    def test_unusable_runtime_folder_is_told_and_passed_over(self):
        not_a_folder = os.path.join(self.runtime, "a-file")
        open(not_a_folder, "w").close()
        m = self.start(runtime=not_a_folder)
        links = self.printed(m)
        folder = os.path.dirname(links["COM1"][1])
        self.assertRegex(folder, rf"^/tmp/crosstap-{os.geteuid()}(-\d+)?$")
        self.assertIn(f"crosstap: no links in {not_a_folder}/crosstap (Not a directory); using {folder}\n",
                      m.stderr())
        m.keys("Space")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertFalse(os.path.exists(folder))

    def test_readme_folder_line_finds_the_links(self):
        """The README's d=... line names the first run's folder, with or
        without XDG_RUNTIME_DIR."""
        readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                              "README.md")
        with open(readme) as f:
            line = next(l for l in f if l.startswith("d="))
        for runtime in (self.runtime, ""):
            with self.subTest(runtime=runtime):
                m = self.start(runtime=runtime)
                folder = os.path.dirname(self.printed(m)["COM1"][1])
                if not runtime and folder != f"/tmp/crosstap-{os.geteuid()}":
                    m.close()
                    self.skipTest("another run holds the first folder")
                env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
                if runtime:
                    env["XDG_RUNTIME_DIR"] = runtime
                d = subprocess.run(["bash", "-c", line + 'printf %s "$d"'], capture_output=True, text=True,
                                   env=env).stdout
                self.assertEqual(d, folder)
                self.assertTrue(os.path.islink(os.path.join(d, "COM1")))
                m.keys("Space")
                m.keys("Escape")
                self.assertEqual(m.exit_status(), 0)
                m.close()

    def test_own_links_make_no_folder(self):
        m = Monitor(env={"XDG_RUNTIME_DIR": self.runtime})  # pty:PATH on both ports
        self.addCleanup(m.close)
        m.wait_text("press any key")
        self.assertEqual(os.listdir(self.runtime), [])
        # Each line says where the user's own link is, as the default wiring's does.
        found = re.findall(r"^(COM[12]): (/dev/pts/\d+), linked as (\S+)$", m.stderr(), re.M)
        self.assertEqual([(name, link) for name, _, link in found],
                         [("COM1", m.links["COM1"]), ("COM2", m.links["COM2"])], m.stderr())
        for _, pts, link in found:
            self.assertEqual(os.path.realpath(link), pts)


if __name__ == "__main__":
    unittest.main(verbosity=2)
