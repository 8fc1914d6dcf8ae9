# SPDX-License-Identifier: MIT
"""The peers the README shows, attached to the default wiring's stable links
in a terminal of their own: what is typed at them reaches the monitor's
window, and what is typed at the monitor reaches them."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, SEPARATOR, end_tmux_server, wait_until  # noqa: E402


class PeerTerminal:
    """A peer program running in a tmux server of its own."""

    def __init__(self, command):
        self.socket = "cp" + uuid.uuid4().hex[:10]
        self._tmux("new-session", "-d", "-s", "p", "-x", "80", "-y", "25", command)

    def _tmux(self, *args, check=True):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              check=check, capture_output=True, env=env, text=True)

    def text(self):
        return self._tmux("capture-pane", "-p", "-t", "p", check=False).stdout

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "p", *keys)

    def close(self):
        end_tmux_server(self)


class PeersTest(unittest.TestCase):
    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="crosstap-runtime-")
        os.chmod(self.runtime, 0o700)
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.m = Monitor(env={"PC_COM1": "pty", "PC_COM2": "pty", "XDG_RUNTIME_DIR": self.runtime})
        self.m.links = {}  # the program's own links are the ones used here
        self.addCleanup(self.m.close)
        self.m.wait_text("press any key")
        self.link = os.path.join(self.runtime, "crosstap", "COM2")
        wait_until(lambda: os.path.islink(self.link), what="COM2 link")

    def attach(self, command, ready, line_mode=False):
        peer = PeerTerminal(command.format(link=self.link))
        self.addCleanup(peer.close)
        try:
            wait_until(lambda: ready(peer.text()), what="peer ready")
        except AssertionError:
            raise AssertionError("peer did not start:\n" + peer.text())
        self.m.keys("Space")
        self.m.wait_screen(lambda r: r[11].startswith(SEPARATOR), what="separator")
        peer.keys("-l", "hello")
        if line_mode:  # the peer's own terminal sends a line once it is ended
            peer.keys("Enter")
        self.m.wait_screen(lambda r: r[12].startswith("hello"), what="peer's keys in COM2's window")
        self.m.literal("back")
        wait_until(lambda: "back" in peer.text(), what="monitor's keys at the peer")
        return peer

    def test_socat(self):
        peer = self.attach("socat - {link},raw,echo=0", lambda t: True, line_mode=True)
        peer.keys("C-d")

    def test_picocom(self):
        if not shutil.which("picocom"):
            self.skipTest("picocom not installed")
        peer = self.attach("picocom -b 9600 {link}", lambda t: "Terminal ready" in t)
        peer.keys("C-a", "C-x")

    def test_miniterm(self):
        self.attach("/usr/bin/python3 -m serial.tools.miniterm {link} 2400",
                    lambda t: re.search(r"Miniterm on", t))


if __name__ == "__main__":
    unittest.main(verbosity=2)
