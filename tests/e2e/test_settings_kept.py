# SPDX-License-Identifier: MIT
"""SETUP writes the block into the program's own file in place: the file stays
the file it was (links, owner, mode, extended attributes, capabilities), and a
kill at any moment leaves it old or new, runnable, with nothing beside it.
A SETUP run runs from a copy in memory, so it keeps its own file free; a
monitor run runs from its file, and a SETUP meanwhile replaces the file."""
import errno
import fcntl
import os
import random
import select
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, Monitor, wait_until  # noqa: E402

MARKER = b"~EXE^DATA^" + b"MARKER~\0"
STAMP = 662_713_200  # 1991-01-01 07:00:00 UTC
ROOT = os.geteuid() == 0
NOBODY = 65534


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def block_at(data):
    at = data.find(MARKER)
    assert at >= 0 and data.find(MARKER, at + 1) < 0, "marker not found exactly once"
    return at


def block_words(path):
    data = read_bytes(path)
    at = block_at(data)
    return struct.unpack("<2H6h", data[at + len(MARKER):at + 34])


def replies(words):
    return " ".join(str(w) for w in (words[0], words[2], words[4], words[6],
                                     words[1], words[3], words[5], words[7])) + "\n"


def tool(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def run_without_terminal(exe, env=None):
    """Starts the program with no controlling terminal: it loads, then refuses."""
    return subprocess.run([exe], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          start_new_session=True, env=env, timeout=30)


class InPlaceTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-kept-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.exe = os.path.join(self.work, "crosstap")
        shutil.copy2(EXE, self.exe)

    def setup_run(self, words, exe=None, args=("SETUP",), **kw):
        m = Monitor(args=args, exe=exe or self.exe, stdin_text=replies(words), **kw)
        self.addCleanup(m.close)
        m.wait_text("press any key", timeout=20)
        return m

    def finish(self, m):
        m.keys("Space")
        m.wait_screen(lambda r: not m.running() or r[11].startswith("\u2500"), what="monitor")
        if m.running():
            m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def test_file_keeps_links_owner_mode_and_attributes(self):
        link = os.path.join(self.work, "second-name")
        os.link(self.exe, link)
        os.chmod(self.exe, 0o751)
        tool("setfattr", "-n", "user.crosstap", "-v", "kept", self.exe)
        if ROOT:
            os.chown(self.exe, 1234, 5678)
            tool("setcap", "cap_net_raw+ep", self.exe)
        before = os.stat(self.exe)
        words = (9600, 19200, 2, 0, 7, 8, 1, 2)
        m = self.setup_run(words)
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertEqual(block_words(link), words)  # the other name sees the new block
        after = os.stat(self.exe)
        self.assertEqual((after.st_ino, after.st_nlink, after.st_uid, after.st_gid),
                         (before.st_ino, 2, before.st_uid, before.st_gid))
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o751)
        self.assertEqual(int(after.st_mtime), STAMP)
        self.assertIn('user.crosstap="kept"', tool("getfattr", "-d", self.exe))
        if ROOT:
            self.assertIn("cap_net_raw=ep", tool("getcap", self.exe))
        self.finish(m)

    @unittest.skipUnless(ROOT, "needs root to run as another user")
    def test_writable_executable_in_a_read_only_folder(self):
        os.chmod(self.work, 0o755)
        folder = os.path.join(self.work, "ro")
        os.mkdir(folder)
        exe = os.path.join(folder, "crosstap")
        shutil.copy2(EXE, exe)
        os.chown(exe, NOBODY, NOBODY)
        os.chmod(folder, 0o555)
        self.addCleanup(os.chmod, folder, 0o755)
        words = (4800, 1200, 1, 3, 8, 6, 2, 1)
        m = self.setup_run(words, exe="setpriv", com1="loop", com2="loop",
                           args=(f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                 exe, "SETUP"))
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertEqual(block_words(exe), words)
        self.assertEqual(os.listdir(folder), ["crosstap"])
        self.finish(m)

    @unittest.skipUnless(ROOT, "needs root to give a file capabilities and run as another user")
    def test_start_with_capabilities_from_the_file_stays_on_it(self):
        """A copy in memory carries no file capabilities: such a start runs from its file."""
        os.chmod(self.work, 0o755)
        tool("setcap", "cap_net_raw+ep", self.exe)
        m = Monitor(exe="setpriv", com1="loop", com2="loop", env={"PC_LOAD": "memory"},  # even when asked
                    args=(f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", self.exe))
        self.addCleanup(m.close)
        m.wait_text("press any key")
        pid = wait_until(lambda: subprocess.run(["pgrep", "-f", "-x", self.exe], capture_output=True,
                                                text=True).stdout.split(), what="program process")[0]
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), self.exe)
        with open(f"/proc/{pid}/status") as f:
            effective = next(int(line.split()[1], 16) for line in f if line.startswith("CapEff:"))
        self.assertTrue(effective & (1 << 13), "CAP_NET_RAW lost")
        self.finish(m)

    def test_setup_runs_from_memory(self):
        m = self.setup_run((9600, 9600, 0, 0, 8, 8, 1, 1), args=("setup",))  # the word in any case
        self.assertTrue(os.readlink(f"/proc/{m.pid()}/exe").startswith("/memfd:"))
        self.finish(m)

    def test_monitor_runs_from_its_file(self):
        """A monitor run writes nothing into its file: it executes the file itself."""
        for args in ((), ("SETUPS",), ("x", "SETUP")):
            with self.subTest(args=args):
                m = Monitor(exe=self.exe, args=args)
                self.addCleanup(m.close)
                m.wait_text("press any key")
                self.assertEqual(os.readlink(f"/proc/{m.pid()}/exe"), self.exe)
                with self.assertRaises(OSError) as busy:
                    os.open(self.exe, os.O_WRONLY)
                self.assertEqual(busy.exception.errno, errno.ETXTBSY)
                self.finish(m)

    def test_setup_while_a_monitor_runs_the_file_replaces_it(self):
        """The running monitor keeps the file busy: SETUP writes a patched copy and
        renames it over the file; the monitor runs on from the old one."""
        monitor = Monitor(exe=self.exe, com1="loop", com2="loop")
        self.addCleanup(monitor.close)
        monitor.wait_text("press any key")
        before = os.stat(self.exe)
        words = (1200, 57600, 4, 2, 5, 7, 2, 1)
        m = self.setup_run(words, com1="loop", com2="loop")
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertEqual(block_words(self.exe), words)
        after = os.stat(self.exe)
        self.assertNotEqual(after.st_ino, before.st_ino)
        self.assertEqual(stat.S_IMODE(after.st_mode), stat.S_IMODE(before.st_mode))
        self.assertEqual(block_words(f"/proc/{monitor.pid()}/exe"), (2400, 2400, 0, 0, 8, 8, 1, 1))
        self.assertEqual(os.listdir(self.work), ["crosstap"])
        self.finish(m)
        self.finish(monitor)

    def test_runs_from_memory_and_leaves_its_file_free(self):
        m = Monitor(exe=self.exe, env={"PC_LOAD": "memory"})
        self.addCleanup(m.close)
        m.wait_text("press any key")
        pid = m.pid()  # found by its command line, which stays as it was given
        self.assertTrue(os.readlink(f"/proc/{pid}/exe").startswith("/memfd:"))
        with open(f"/proc/{pid}/comm") as f:
            self.assertEqual(f.read().strip(), "crosstap")
        os.close(os.open(self.exe, os.O_WRONLY))  # not busy
        # The image is the file's beginning: what is loaded, or all of it.
        image = read_bytes(f"/proc/{pid}/exe")
        self.assertGreater(len(image), 0)
        self.assertEqual(read_bytes(self.exe)[:len(image)], image)
        self.finish(m)

    def test_loaded_from_its_file_setup_replaces_it(self):
        """Where the program runs from its file, the file is busy: SETUP writes a
        patched copy and renames it over the file instead."""
        running = os.path.join(self.work, "second-name")
        os.link(self.exe, running)
        words = (300, 38400, 0, 0, 8, 8, 1, 1)
        m = self.setup_run(words, env={"PC_LOAD": "file"})
        self.assertIn("Setup changed successfully", m.flat_text())
        self.assertEqual(block_words(self.exe), words)
        # The file that runs is busy, and stays as it was under its other name.
        with self.assertRaises(OSError) as busy:
            os.open(running, os.O_WRONLY)
        self.assertEqual(busy.exception.errno, errno.ETXTBSY)
        self.assertEqual(block_words(running), (2400, 2400, 0, 0, 8, 8, 1, 1))
        self.assertEqual(sorted(os.listdir(self.work)), ["crosstap", "second-name"])
        self.finish(m)

    def test_unknown_load_setting_refused(self):
        out = subprocess.run([self.exe], env=dict(os.environ, PC_LOAD="rom"),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stderr, 'PC_LOAD: "rom" is not a way to load the program (memory or file)\n')


class KilledSetupTest(unittest.TestCase):
    """kill -9 at random moments of SETUP runs, each writing other values."""
    RUNS = 200

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="crosstap-kill-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.exe = os.path.join(self.work, "crosstap")
        shutil.copy2(EXE, self.exe)
        self.env = dict(os.environ, PC_COM1="loop", PC_COM2="loop")

    def start(self, words):
        """SETUP with piped replies and a pty of its own as controlling terminal."""
        master, slave = os.openpty()
        name = os.ttyname(slave)

        def take_terminal():
            fd = os.open(name, os.O_RDWR)
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
            os.close(fd)

        proc = subprocess.Popen([self.exe, "SETUP"], stdin=subprocess.PIPE, stdout=slave,
                                stderr=slave, start_new_session=True, preexec_fn=take_terminal,
                                env=self.env)
        os.close(slave)
        proc.stdin.write(replies(words).encode())
        proc.stdin.close()
        return proc, master

    def time_to_written(self):
        """How long a whole SETUP takes until its result line."""
        began = time.monotonic()
        proc, master = self.start((2400, 2400, 0, 0, 8, 8, 1, 1))
        seen = b""
        try:
            while b"press any key" not in seen and time.monotonic() - began < 20:
                if select.select([master], [], [], 0.5)[0]:
                    try:
                        seen += os.read(master, 4096)
                    except OSError:
                        break
            self.assertIn(b"Setup changed successfully", seen)
            return time.monotonic() - began
        finally:
            proc.kill()
            proc.wait()
            os.close(master)

    def test_kill_leaves_old_or_new(self):
        original = read_bytes(self.exe)
        at = block_at(original)
        code = original[:at] + original[at + 34:]
        window = self.time_to_written() * 1.2
        rng = random.Random(13)
        old = block_words(self.exe)
        outcomes = {"old": 0, "new": 0}
        for run in range(self.RUNS):
            new = (9600 + run, 19200 - run, run % 5, 4 - run % 5, 6 + run % 3, 8 - run % 3,
                   1 + run % 2, 2 - run % 2)
            proc, master = self.start(new)
            time.sleep(rng.uniform(0, window))
            proc.kill()
            proc.wait()
            os.close(master)
            data = read_bytes(self.exe)
            self.assertEqual(data[:at] + data[at + 34:], code, f"run {run}: code changed")
            now = block_words(self.exe)
            self.assertIn(now, (old, new), f"run {run}: block neither old nor new")
            outcomes["old" if now == old else "new"] += 1
            self.assertEqual(os.listdir(self.work), ["crosstap"], f"run {run}")
            refused = run_without_terminal(self.exe, self.env)
            self.assertEqual((refused.returncode, refused.stderr.strip()),
                             (2, "crosstap: no controlling terminal"), f"run {run}: not runnable")
            old = now
        print(f"\n{self.RUNS} kills: {outcomes['old']} left the old block, "
              f"{outcomes['new']} the new one", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
