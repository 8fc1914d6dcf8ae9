# SPDX-License-Identifier: MIT
"""The terminal's window title shows the wiring and the programmed line
settings, follows a wire that goes and comes back, and is put back as it
was however the run ends (tmux's pane title)."""
import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, start_and_pass_help, title, wait_until  # noqa: E402

BEFORE = "a title of my own"
SET_BEFORE = f"printf '\\033]2;{BEFORE}\\007';"


def wait_title(m, predicate, what):
    try:
        return wait_until(lambda: predicate(title(m)), what=what)
    except AssertionError:
        raise AssertionError(f"timed out waiting for {what}; title: {title(m)!r}")


class TitleTest(unittest.TestCase):
    def start(self, **kw):
        m = Monitor(before=SET_BEFORE, **kw)
        self.addCleanup(m.close)
        return m

    def test_wiring_then_settings_then_back(self):
        m = self.start(com1="loop")
        m.wait_text("press any key")
        com2 = os.path.realpath(m.links["COM2"])
        wait_title(m, lambda t: t == f"crosstap  COM1 loop  COM2 {com2}", "wiring before setup")
        start_and_pass_help(m)
        wait_title(m, lambda t: t == f"crosstap  COM1 loop 2400 8N1  COM2 {com2} 2400 8N1", "settings")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        wait_title(m, lambda t: t == BEFORE, "title put back")

    def test_settings_from_setup(self):
        import shutil
        import tempfile
        work = tempfile.mkdtemp(prefix="crosstap-title-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "crosstap")
        from harness import EXE
        shutil.copy2(EXE, exe)
        m = self.start(args=["SETUP"], exe=exe, stdin_text="9600 2 7 1 19200 4 8 2\n", com1="loop", com2="loop")
        start_and_pass_help(m)
        wait_title(m, lambda t: t == "crosstap  COM1 loop 9600 7E1  COM2 loop 19200 8S2", "settings from SETUP")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        wait_title(m, lambda t: t == BEFORE, "title put back")

    def test_send_port_follows_the_keys(self):
        """Once a key went out, the title ends with the port keys go to; TAB
        moves it. A terminal without the arrow in its character set gets ->."""
        for env, arrow in (({}, "\u2192"), ({"LC_ALL": "C"}, "->")):
            with self.subTest(arrow=arrow):
                m = Monitor(before=SET_BEFORE, com1="loop", env=env)
                try:
                    m.wait_text("press any key")
                    m.port("COM2")
                    m.keys("Space")  # the separator is drawn in the locale's own way: wait for the title
                    wait_title(m, lambda t: t.endswith("2400 8N1"), "settings, no send port before a key")
                    m.literal("a")
                    self.assertEqual(m.read_port("COM2", 1), b"a")
                    wait_title(m, lambda t: t.endswith(f"2400 8N1  keys {arrow} COM2"), "keys to COM2")
                    m.keys("Tab")
                    wait_title(m, lambda t: t.endswith(f"keys {arrow} COM1"), "keys to COM1")
                    m.keys("Tab")
                    self.assertEqual(m.read_port("COM2", 1), b"\t")
                    wait_title(m, lambda t: t.endswith(f"keys {arrow} COM2"), "keys to COM2 again")
                    m.keys("Escape")
                    self.assertEqual(m.exit_status(), 0)
                    wait_title(m, lambda t: t == BEFORE, "title put back")
                finally:
                    m.close()

    def test_no_title_for_a_terminal_without_one(self):
        """vt100's entry has no status line and no title: nothing is sent."""
        m = self.start(com1="loop", env={"TERM": "vt100"})
        start_and_pass_help(m)
        m.literal("a")
        self.assertEqual(m.read_port("COM2", 1), b"a")
        m.port("COM2").write(b"drawn\r\n")
        m.wait_text("drawn")
        self.assertEqual(title(m), BEFORE)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        self.assertEqual(title(m), BEFORE)

    def test_port_without_uart(self):
        m = self.start(com1="loop", com2="none")
        m.wait_text("press any key")
        wait_title(m, lambda t: t == "crosstap  COM1 loop  COM2 none", "no UART at COM2")
        m.keys("Space")
        self.assertEqual(m.exit_status(), 0)  # the line-setup error ends the run
        self.assertIn("ERROR: COM2 - COM_PortInit failed", m.flat_text())
        wait_title(m, lambda t: t == BEFORE, "title put back")

    def test_put_back_after_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                m = Monitor(before=SET_BEFORE, com1="loop")  # COM2 on a pty in the run's folder: m.pid() finds it
                try:
                    start_and_pass_help(m)
                    wait_title(m, lambda t: "2400 8N1" in t, "settings")
                    os.kill(m.pid(), sig)
                    self.assertEqual(m.exit_status(), 0)
                    wait_title(m, lambda t: t == BEFORE, "title put back")
                finally:
                    m.close()

    def test_wire_that_goes_and_comes_back(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        self.addCleanup(listener.close)
        m = self.start(com1=f"tcp:127.0.0.1:{port}")
        peer, _ = listener.accept()
        start_and_pass_help(m)
        name = f"COM1 tcp:127.0.0.1:{port}"
        wait_title(m, lambda t: f"{name} 2400 8N1" in t, "line up")
        peer.close()
        wait_title(m, lambda t: f"{name} gone 2400 8N1" in t, "line gone")
        listener.settimeout(30)
        peer, _ = listener.accept()
        self.addCleanup(peer.close)
        wait_title(m, lambda t: f"{name} 2400 8N1" in t, "line back")
        peer.sendall(b"A")
        m.wait_screen(lambda r: r[0].startswith("41"), what="bytes after the return")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        wait_title(m, lambda t: t == BEFORE, "title put back")


if __name__ == "__main__":
    unittest.main(verbosity=2)
