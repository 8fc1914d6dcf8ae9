# SPDX-License-Identifier: MIT
"""Network wiring end to end: the monitor against the real ser2net (RFC 2217)
with a pty of the test's own as its serial device, a capture of what the
monitor tells the server, and a raw TCP line whose peer goes away and comes
back."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import EXE, SEPARATOR, Monitor, PtyPair, start_and_pass_help, wait_until  # noqa: E402

SER2NET = "/usr/sbin/ser2net"
IAC, SB, SE = 255, 250, 240


def listening(port):
    """True once something listens on 127.0.0.1:port (read from /proc, so
    the test's check opens no session of its own)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def com_port_commands(stream):
    """The COM-PORT-OPTION subnegotiations in a Telnet stream, as
    (code, value bytes), IAC doubling undone."""
    out, i = [], 0
    while i < len(stream):
        if stream[i] == IAC and i + 2 < len(stream) and stream[i + 1] == SB and stream[i + 2] == 44:
            body, i = bytearray(), i + 3
            while i + 1 < len(stream) and not (stream[i] == IAC and stream[i + 1] == SE):
                if stream[i] == IAC and stream[i + 1] == IAC:
                    i += 1
                body.append(stream[i])
                i += 1
            out.append((body[0], bytes(body[1:])))
            i += 2
        elif stream[i] == IAC and i + 1 < len(stream) and stream[i + 1] == IAC:
            i += 2
        else:
            i += 1
    return out


class Ser2net:
    """ser2net serving one pty of the test's own on a loopback port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="crosstap-ser2net-")
        self.pty = PtyPair()
        self.port = free_port()
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%YAML 1.1\n---\nconnection: &com\n"
                    f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                    f"  connector: serialdev,{self.pty.path},9600n81,local\n")
        self.proc = subprocess.Popen([SER2NET, "-n", "-d", "-u", "-c", config, "-P", os.path.join(self.dir, "pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, what="ser2net listening")
        assert self.proc.poll() is None, "ser2net ended at start"

    def line(self):
        """The pty's speed and whether it has two stop bits, as ser2net set them."""
        attrs = termios.tcgetattr(self.pty.slave)
        return attrs[4], bool(attrs[2] & termios.CSTOPB)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.pty.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Proxy(threading.Thread):
    """Relays connections from the monitor to a server, keeping what the
    monitor sent on each; drop() cuts the current one."""

    def __init__(self, upstream_port):
        super().__init__(daemon=True)
        self.upstream = upstream_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.sent = []  # one bytearray per connection
        self.current = None
        self.ends = []  # who ended each connection
        self.stopping = False
        self.start()

    def run(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream))
            log = bytearray()
            self.sent.append(log)
            self.current = (client, server)
            self._relay(client, server, log)
            for s in (client, server):
                s.close()

    def _relay(self, client, server, log):
        while not self.stopping:
            try:
                ready, _, _ = select.select([client, server], [], [], 0.1)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        self.ends.append("client" if s is client else "server")
                        return
                    if s is client:
                        log += data
                        server.sendall(data)
                    else:
                        client.sendall(data)
            except OSError as e:
                self.ends.append(repr(e))
                return

    def drop(self):
        client, server = self.current
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # the relay saw the first shutdown and closed both already

    def close(self):
        self.stopping = True
        self.listener.close()
        self.join(5)


def read_pty(pty, count, timeout=5.0):
    """What reached the pty master, once count bytes came."""
    got = []

    def enough():
        got.append(pty.read_all(settle=0.05))
        return len(b"".join(got)) >= count
    wait_until(enough, timeout, what=f"{count} bytes on the pty")
    return b"".join(got)


class Rfc2217Test(unittest.TestCase):
    def setUp(self):
        self.server = Ser2net()
        self.addCleanup(self.server.close)

    def monitor(self, com1, **kw):
        m = Monitor(com1=com1, **kw)
        self.addCleanup(m.close)
        return m

    def test_bytes_both_ways_through_ser2net(self):
        m = self.monitor(f"rfc2217:127.0.0.1:{self.server.port}")
        start_and_pass_help(m)
        # The shipped setup (2400 8N1) reached the server: ser2net set the pty so.
        wait_until(lambda: self.server.line() == (termios.B2400, False), what="pty at 2400")
        self.server.pty.write(bytes([0x01, 0xFF, 0x10, 0xFF]))
        m.wait_screen(lambda r: r[0].startswith("01FF10FF"), what="COM1 hex")
        m.keys("Tab")  # COM1 now takes the keys (and gets the TAB)
        m.literal("hi\u00a0")  # U+00A0 is code page 437 byte 0xFF
        self.assertEqual(read_pty(self.server.pty, 4), b"\thi\xff")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def test_a_banner_before_the_key_waits_for_the_port(self):
        """What the server forwards before the program sets the line (the
        Telnet negotiation goes on meanwhile) shows whole after the key."""
        work = tempfile.mkdtemp(prefix="crosstap-net-")
        self.addCleanup(shutil.rmtree, work, True)
        capture = os.path.join(work, "banner.cap")
        m = self.monitor(f"rfc2217:127.0.0.1:{self.server.port}", env={"PC_CAPTURE": capture})
        m.wait_text("press any key")
        banner = bytes(range(0x30, 0x70))  # 64 bytes, as hex pairs
        self.server.pty.write(banner)
        time.sleep(0.5)  # the program still waits for its key
        m.keys("Space")
        want = "".join(f"{b:02X}" for b in banner)
        m.wait_screen(lambda r: want in "".join(row.rstrip() for row in r[:11]), what="the whole banner")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        with open(capture) as f:
            rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
        self.assertEqual([r for r in rows if r[2] == "overrun"], [])
        self.assertEqual(b"".join(bytes.fromhex(r[3]) for r in rows if r[2] == "rx"), banner)

    def test_line_settings_and_modem_lines_reach_the_server_again_after_a_drop(self):
        work = tempfile.mkdtemp(prefix="crosstap-net-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "crosstap")
        shutil.copy2(EXE, exe)
        proxy = Proxy(self.server.port)
        self.addCleanup(proxy.close)
        # COM1: 4800 bauds, even parity, 7 data bits, 2 stop bits.
        m = self.monitor(f"rfc2217:127.0.0.1:{proxy.port}", exe=exe, args=("SETUP",),
                         stdin_text="4800 2 7 2 2400 0 8 1\n")
        start_and_pass_help(m)
        wait_until(lambda: self.server.line() == (termios.B4800, True), what="pty at 4800, 2 stop bits")
        want = [(1, (4800).to_bytes(4, "big")), (2, b"\x07"), (3, b"\x03"), (4, b"\x02"),
                (5, b"\x08"), (5, b"\x0b")]  # DTR and RTS on: the driver's MCR
        # The order of line and modem commands follows the program's port writes.
        told = lambda n: sorted(com_port_commands(proxy.sent[n]))  # noqa: E731
        wait_until(lambda: told(0) == sorted(want), what="SET-* commands")

        # The server's side of the line is reset by hand; the connection
        # drops; the monitor reconnects and tells the line again.
        fd = self.server.pty.slave
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        self.assertEqual(proxy.ends, [])
        proxy.drop()
        wait_until(lambda: len(proxy.sent) == 2 and told(1) == sorted(want),
                   what="SET-* commands after the reconnect")
        wait_until(lambda: self.server.line() == (termios.B4800, True), what="pty at 4800 again")
        self.server.pty.write(b"\x5A")  # 7 data bits: the line carries no more
        m.wait_screen(lambda r: r[0].startswith("5A"), what="COM1 hex after the reconnect")
        self.assertEqual(m.row(12), SEPARATOR + " ")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)


class RawTcpTest(unittest.TestCase):
    def test_bytes_both_ways_and_a_dropped_peer_reconnected(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(2)
        listener.settimeout(10)
        m = Monitor(com1=f"tcp:127.0.0.1:{listener.getsockname()[1]}")
        self.addCleanup(m.close)
        peer, _ = listener.accept()
        peer.settimeout(5)
        start_and_pass_help(m)
        peer.sendall(bytes([0xFF, 0xFB, 0x01]))
        m.wait_screen(lambda r: r[0].startswith("FFFB01"), what="COM1 hex")
        m.keys("Tab")
        m.literal("x")
        self.assertEqual(recv_exactly(peer, 2), b"\tx")

        peer.close()  # the peer goes away; the monitor keeps running
        peer, _ = listener.accept()
        peer.settimeout(5)
        peer.sendall(b"\x42")
        m.wait_screen(lambda r: r[0].startswith("FFFB0142"), what="bytes after the reconnect")
        m.literal("y")
        self.assertEqual(recv_exactly(peer, 1), b"y")
        self.assertTrue(m.running())
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        peer.close()


def resolved_names():
    """Host names other than localhost that the system's name service
    resolves (its files, DNS or other modules, as getent asks them), each with
    the address it gives first: the machine's own name first, then the other
    names the system knows."""
    names = [socket.gethostname()]
    known = subprocess.run(["getent", "hosts"], capture_output=True, text=True).stdout.split("\n")
    names += [n for line in known for n in line.split()[1:]]
    for name in dict.fromkeys(names):
        if name in ("localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"):
            continue
        found = subprocess.run(["getent", "ahosts", name], capture_output=True, text=True)
        lines = found.stdout.split("\n")
        if found.returncode == 0 and lines[0].split():
            yield name, lines[0].split()[0]


def listener_by_name():
    """A listening socket on an address of this machine that a host name
    leads to, and that name; None when no name but localhost leads here."""
    for name, address in resolved_names():
        listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        try:
            listener.bind((address, 0))
        except OSError:  # a name of another machine, or a multicast group
            listener.close()
            continue
        return listener, name
    return None


class HostNameTest(unittest.TestCase):
    def test_tcp_line_connected_by_a_host_name(self):
        found = listener_by_name()
        if found is None:
            self.skipTest("no host name but localhost leads to this machine through the name service")
        listener, name = found
        self.addCleanup(listener.close)
        listener.listen(2)
        listener.settimeout(10)
        m = Monitor(com1=f"tcp:{name}:{listener.getsockname()[1]}")
        self.addCleanup(m.close)
        peer, _ = listener.accept()
        self.addCleanup(peer.close)
        peer.settimeout(5)
        start_and_pass_help(m)
        peer.sendall(b"\x5A\xA5")
        m.wait_screen(lambda r: r[0].startswith("5AA5"), what="COM1 hex")
        m.keys("Tab")  # the send port to COM1
        m.literal("k")
        self.assertEqual(recv_exactly(peer, 2), b"\tk")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)


class CaptureServer(threading.Thread):
    """A Telnet server that asks for COM-PORT-OPTION at once and records
    everything the client sends until it hangs up."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.data = b""
        self.start()

    def run(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.sendall(bytes([IAC, 253, 44]))  # DO COM-PORT-OPTION
            while chunk := conn.recv(4096):
                self.data += chunk

    def commands(self):
        return com_port_commands(self.data)

    def close(self):
        self.listener.close()


class EndlessSubnegotiationTest(unittest.TestCase):
    """A server that sends a subnegotiation far longer than the option
    allows: it is cut off and its bytes dropped, the connection is kept, the
    data after its end arrives, and one line after the run says so."""

    def test_cut_off_connection_kept_and_told_once(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        m = Monitor(com2=f"rfc2217:127.0.0.1:{listener.getsockname()[1]}")
        self.addCleanup(m.close)
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        start_and_pass_help(m)
        for _ in range(2):  # two of them: told once
            conn.sendall(bytes([IAC, SB, 44, 107]) + b"0" * 200000 + bytes([IAC, SE]))
        conn.sendall(b"after it")
        m.wait_text("after it", timeout=30)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        lines = [l for l in m.stderr().splitlines() if not l.startswith("COM1:")]
        self.assertEqual(lines, [f"crosstap: a subnegotiation longer than the option allows cut off from "
                                 f"rfc2217:127.0.0.1:{listener.getsockname()[1]} "
                                 "(its bytes dropped, the connection kept)"])


class LineSetupTest(unittest.TestCase):
    """What the monitor programs reaches a server; a port after a failed
    line setup is never programmed."""

    def server(self):
        srv = CaptureServer()
        self.addCleanup(srv.close)
        return srv

    def test_programmed_line_reaches_the_server(self):
        srv = self.server()
        m = Monitor(com2=f"rfc2217:127.0.0.1:{srv.port}")
        self.addCleanup(m.close)
        start_and_pass_help(m)
        wait_until(lambda: (1, bytes([0, 0, 0x09, 0x60])) in srv.commands(), what="SET-BAUDRATE 2400")
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)

    def line_commands_of_a_failed_start(self, message, **wiring):
        """Runs to the line-setup failure; the line commands the server got."""
        srv = self.server()
        wiring = {k: v.format(port=srv.port) for k, v in wiring.items()}
        m = Monitor(**wiring)
        self.addCleanup(m.close)
        m.wait_text("press any key")
        m.keys("Space")
        self.assertEqual(m.exit_status(), 0)
        self.assertEqual(m.row(1).rstrip(), message)
        srv.join(5)
        self.assertFalse(srv.is_alive(), "the client never hung up")
        return [c for c in srv.commands() if c[0] in (1, 2, 3, 4)]

    def test_no_line_setup_after_com1_failed(self):
        line = self.line_commands_of_a_failed_start("ERROR: COM1 - COM_PortInit failed",
                                                    com1="none", com2="rfc2217:127.0.0.1:{port}")
        self.assertEqual(line, [])

    def test_com1_programmed_before_com2_failed(self):
        line = self.line_commands_of_a_failed_start("ERROR: COM2 - COM_PortInit failed",
                                                    com1="rfc2217:127.0.0.1:{port}", com2="none")
        self.assertEqual(line, [(1, bytes([0, 0, 0x09, 0x60])), (2, b"\x08"), (3, b"\x01"), (4, b"\x01")])


def recv_exactly(sock, count):
    got = b""
    while len(got) < count:
        chunk = sock.recv(count - len(got))
        if not chunk:
            break
        got += chunk
    return got


if __name__ == "__main__":
    unittest.main()
