#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""crosstap beside the Debian peer tools, in one run, on the same kind of lines.

Every tool runs in a tmux server of its own at 80x25 and reads the slave side
of a pseudo-terminal made here; a pacing process per line writes the master
side at 38400 baud's byte rate (3840 bytes a second), one byte at a time or in
96-byte chunks as USB adapters deliver. The tools of one phase run at the same
time, so they share the machine's load. Figures:

  CPU        time on a CPU from /proc's schedstat, all the tool's threads; the
             terminal is the tool's tmux server
  wake-ups   voluntary plus involuntary context switches of the tool's threads
  syscalls   perf's raw_syscalls:sys_enter count over a later window
  latency    one byte written after a quiet line to the first output notice of
             the tool's pane from a tmux control-mode client
  start-up   exec to the help text on the terminal (crosstap), exec to the
             line's device being opened (peers); own pty, no tmux
  RSS        peak resident set (VmHWM) at the end of a loaded phase
  unbacked   memory no file backs at the end of a loaded phase: Pss_Anon +
             Pss_Shmem of /proc/PID/smaps_rollup, what the system pays for
             the tool (the resident set also counts shared library pages)

The fast phases (fast115200, fast921600) wire both of crosstap's ports at
3x and 24x the UART clock, so the program's 38400 runs the lines at 115200
and 921600 baud (11520 and 92160 bytes a second), fed in 1 ms chunks beside
jpnevulator on two lines at the same rate; every byte must reach its window.
The rate921600 phase is fast921600 started the way a new user starts it,
crosstap -b 921600 DEV DEV: its CPU must match fast921600's.

The tap phase (tap) puts crosstap between a program and its device
(PC_TAP=DEVICE) beside socat joining the same pair and the pair alone: the
latency a byte gains, program to device (median and 99th percentile), and
the CPU with both directions at 921600 beside socat -x (bench/tap_bench.py).

The one-line fast phases (single115200, single921600) feed crosstap's COM2
the same way beside picocom, tio and cat, each on a line of its own.

The loaded phases (loaded921600, loaded2457600) load the host on purpose
first: busy loops twice the CPUs the run may use (its affinity, so a run
under taskset loads just its own; COMPARE_LOADED_LOOPS), as a user's build
on the same laptop. Both of crosstap's lines then run at 921600 (x24) or
2457600 (x64) for COMPARE_LOADED_SECONDS (60), and every byte must still
reach its window; the table gives the load each ran at. Like every phase
they first wait for the load left behind to go (COMPARE_QUIET_WAIT=0
skips that on a host others keep busy). The table tells, run by run,
which line the screen shows whole. With COMPARE_LOADED_CAPTURE=1 the program also writes a
capture there (PC_CAPTURE), and the table tells, line by line, the bytes
received of those fed, the bytes lost in the receiver (overrun) and those
caught up after a stall: a loss in the receiver, on the way to it and after
it look different. The capture costs the program CPU and changes how the
host schedules it (it hid losses the plain runs showed), so the plain runs
are the ones that count.

The figures mean something only on a quiet machine: a loaded host gathers
bytes by its own slowness. Before each phase the run waits, for at most
COMPARE_QUIET_WAIT seconds (300), until the 1-minute load average is under
COMPARE_QUIET_LOAD (1.5); every table says the load its phases started at,
and one whose phases started above it is marked as not fit for the goals.

Environment: COMPARE_RUNS (5), COMPARE_SECONDS (10), COMPARE_LATENCY (40
samples a tool a run), COMPARE_STARTS (10 a tool a run), COMPARE_OUT (a
Markdown file the table is also written to), COMPARE_PHASES, CROSSTAP_EXE."""
import ctypes
import fcntl
import json
import os
import queue
import random
import select
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import monitor_at_38400, peak_rss_kib, unbacked_kib, wakeups  # noqa: E402
from flood import com1_byte, com2_byte, expected_com1, expected_com2  # noqa: E402
from tap_bench import phase_tap, tap_rows  # noqa: E402

RATE = 3840  # bytes a second at 38400 baud, 8N1
CHUNK = 96
RUNS = int(os.environ.get("COMPARE_RUNS", "5"))
SECONDS = float(os.environ.get("COMPARE_SECONDS", "10"))
LATENCY_SAMPLES = int(os.environ.get("COMPARE_LATENCY", "40"))
STARTS = int(os.environ.get("COMPARE_STARTS", "10"))
PHASES = os.environ.get("COMPARE_PHASES",
                        "both,one,chunk,latency,starts,fast115200,fast921600,rate921600,tap,"
                        "single115200,single921600,loaded921600,loaded2457600").split(",")
LOADED_SECONDS = float(os.environ.get("COMPARE_LOADED_SECONDS", "60"))
LOADED_CAPTURE = os.environ.get("COMPARE_LOADED_CAPTURE", "0") == "1"
# The CPUs this run may use (taskset, cgroups), not the machine's: twice
# those is a loaded host for the program, however many the machine has.
CPUS = len(os.sched_getaffinity(0))
LOADED_LOOPS = int(os.environ.get("COMPARE_LOADED_LOOPS", str(2 * CPUS)))
QUIET_LOAD = float(os.environ.get("COMPARE_QUIET_LOAD", "1.5"))
QUIET_WAIT = float(os.environ.get("COMPARE_QUIET_WAIT", "300"))
SYSCALL_SECONDS = 2.0
LEAD = 2.0  # feeders start this long after they are told to (their own start-up is past)

PATTERNS = {"com1": com1_byte, "com2": com2_byte}


# ---------------------------------------------------------------- the pacer
def feed_ready(rate, start_at, seconds, pattern):
    """A feeder's start: an even pace, the bytes made, then the start time awaited."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(29, 1, 0, 0, 0)  # PR_SET_TIMERSLACK: 1 ns, so the pace is even
    make = PATTERNS[pattern]
    data = bytes(make(i) for i in range(int(rate * (seconds + 2))))
    time.sleep(max(0.0, start_at - time.monotonic()))
    return data


def feed_main(fd, mode, start_at, seconds, pattern):
    """Writes the pattern to fd at RATE from start_at for seconds; prints the count."""
    data = feed_ready(RATE, start_at, seconds, pattern)
    step = 1 / RATE if mode == "bytes" else CHUNK / RATE
    per_write = 1 if mode == "bytes" else CHUNK
    sent = 0
    end = start_at + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start_at) / step + 1) * per_write
        if due > sent:
            sent += os.write(fd, data[sent:due])
        next_at = start_at + (sent // per_write) * step
        time.sleep(max(0.0, next_at - time.monotonic()))
    print(sent, flush=True)


class Feeder:
    def __init__(self, fd, mode, start_at, seconds, pattern):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--feed", str(fd), mode, repr(start_at),
             repr(seconds), pattern], pass_fds=(fd,), stdout=subprocess.PIPE, text=True)

    def total(self):
        out, _ = self.proc.communicate(timeout=60)
        return int(out.strip())


# ---------------------------------------------------------------- lines and tools
class Line:
    """A pty made here: the tool opens the slave by path, the pacer writes the
    master; a slave descriptor is held so the line never hangs up."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        tty.setraw(self.slave, termios.TCSANOW)
        attrs = termios.tcgetattr(self.slave)
        attrs[4] = attrs[5] = termios.B38400
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def tmux_env():
    return dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")


class Session:
    """One tool in a tmux server of its own at 80x25."""

    def __init__(self, name, argv, env=None):
        self.name = name
        self.socket = "cmp" + uuid.uuid4().hex[:10]
        assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in (env or {}).items())
        command = "exec env " + assigns + " " + " ".join(shlex.quote(a) for a in argv)
        self.tmux("new-session", "-d", "-s", "m", "-x", "80", "-y", "25", "sh", "-c", command)
        self.pid = int(self.tmux("display-message", "-p", "-t", "m", "#{pane_pid}").stdout)
        self.server = int(self.tmux("display-message", "-p", "-t", "m", "#{pid}").stdout)
        self.control = None

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=check,
                              capture_output=True, text=True, env=tmux_env())

    def screen(self):
        rows = self.tmux("capture-pane", "-p", "-t", "m").stdout.split("\n")[:25]
        return [r.ljust(80) for r in rows] + [" " * 80] * (25 - len(rows))

    def holds(self, path):
        """Whether the tool has the device open."""
        try:
            fds = os.listdir(f"/proc/{self.pid}/fd")
        except OSError:
            return False
        for fd in fds:
            try:
                if os.readlink(f"/proc/{self.pid}/fd/{fd}") == path:
                    return True
            except OSError:
                pass
        return False

    def alive(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    # ---- control mode: when the pane gives output
    def attach_control(self):
        self.notices = queue.Queue()
        self.control = subprocess.Popen(
            ["tmux", "-L", self.socket, "-f", "/dev/null", "-C", "attach-session", "-t", "m"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=tmux_env())
        threading.Thread(target=self._notices, daemon=True).start()

    def _notices(self):
        for line in self.control.stdout:
            if line.startswith(b"%output"):
                self.notices.put(time.monotonic())

    def drain(self):
        while True:
            try:
                self.notices.get_nowait()
            except queue.Empty:
                return

    def end(self):
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.02)
        if self.control:
            self.control.stdin.close()
            try:
                self.control.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.control.kill()
                self.control.wait()
        self.tmux("kill-server", check=False)


def wait_for(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.02)


SEPARATOR = "\u2500" * 79


class Crosstap:
    """The built monitor, a copy set to 38400 baud on both ports, its ports
    wired to the lines as host tty devices."""

    def __init__(self, work):
        self.exe = monitor_at_38400(work)

    def start(self, com1, com2):
        s = Session("crosstap", [self.exe], env={"PC_COM1": com1.path, "PC_COM2": com2.path})
        wait_for(lambda: any("press any key" in r for r in s.screen()), what="crosstap help text")
        s.tmux("send-keys", "-t", "m", "Space")
        wait_for(lambda: s.screen()[11].startswith(SEPARATOR), what="crosstap separator")
        return s


ONE_LINE_PEERS = {
    "jpnevulator": lambda d: ["jpnevulator", "--ascii", "--tty", d, "--read"],
    "picocom": lambda d: ["picocom", "-q", "-b", "38400", "--imap", "spchex,8bithex", d],
    "tio": lambda d: ["tio", "-b", "38400", d],
    "minicom": lambda d: ["minicom", "-o", "-b", "38400", "-D", d],
    "socat": lambda d: ["socat", "-u", f"{d},raw,echo=0,b38400", "-"],
    "cat": lambda d: ["cat", d],
}
TWO_LINE_PEER = ("jpnevulator", lambda a, b: ["jpnevulator", "--ascii", "--tty", f"{a}:P1",
                                              "--tty", f"{b}:P2", "--read"])


def start_peer(name, argv, lines):
    s = Session(name, argv)
    wait_for(lambda: all(s.holds(l.path) for l in lines), what=f"{name} opening its line")
    time.sleep(0.3)  # past its own start-up work
    return s


# ---------------------------------------------------------------- readings
def thread_cpu(pid):
    """CPU seconds of each of the process's threads (the scheduler's own
    nanosecond count, not the 10 ms ticks of /proc/PID/stat)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[f"{name}/{tid}"] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass
    return out


def cpu(pid):
    return sum(thread_cpu(pid).values())


def snapshot(session):
    return {"cpu": cpu(session.pid), "term": cpu(session.server), "wake": wakeups(session.pid),
            "threads": thread_cpu(session.pid)}


def count_syscalls(pid, seconds):
    return subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid),
                             "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def syscall_count(proc):
    _, err = proc.communicate(timeout=30)
    for line in err.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and "raw_syscalls" in parts[2]:
            try:
                return int(parts[0])
            except ValueError:
                return None
    return None


def load_phase(sessions, feeds, mode, seconds, idle_first=0.0):
    """Idles, then feeds every line of every session at once; returns per
    session CPU %, terminal CPU %, wake-ups a second, bytes fed, syscalls and,
    when idle_first, idle CPU % and wake-ups a second."""
    out = {s.name: {} for s in sessions}
    if idle_first:
        time.sleep(0.5)
        before = {s.name: snapshot(s) for s in sessions}
        time.sleep(idle_first)
        for s in sessions:
            after = snapshot(s)
            out[s.name]["idle_cpu"] = 100 * (after["cpu"] - before[s.name]["cpu"]) / idle_first
            out[s.name]["idle_wake"] = (after["wake"] - before[s.name]["wake"]) / idle_first
    start_at = time.monotonic() + LEAD
    total = seconds + SYSCALL_SECONDS + 1.5
    feeders = [(s, Feeder(line.master, mode, start_at, total, pattern))
               for s in sessions for line, pattern in feeds[s.name]]
    time.sleep(max(0.0, start_at + 0.5 - time.monotonic()))
    before = {s.name: snapshot(s) for s in sessions}
    time.sleep(seconds)
    for s in sessions:
        after = snapshot(s)
        b = before[s.name]
        r = out[s.name]
        r["cpu"] = 100 * (after["cpu"] - b["cpu"]) / seconds
        r["term"] = 100 * (after["term"] - b["term"]) / seconds
        r["wake_s"] = (after["wake"] - b["wake"]) / seconds
        r["threads"] = {t: 100 * (v - b["threads"].get(t, 0)) / seconds for t, v in after["threads"].items()}
    time.sleep(0.25)
    counters = {s.name: count_syscalls(s.pid, SYSCALL_SECONDS) for s in sessions}
    for s in sessions:
        n = syscall_count(counters[s.name])
        if n is not None:
            out[s.name]["syscalls_s"] = n / SYSCALL_SECONDS
    fed = {}
    for s, f in feeders:
        fed.setdefault(s.name, []).append(f.total())
    for s in sessions:
        r = out[s.name]
        r["fed"] = fed[s.name]
        r["rss_kib"] = peak_rss_kib(s.pid)
        r["unbacked"] = unbacked_kib(s.pid)
        rate = RATE * len(feeds[s.name])
        r["wake_byte"] = r["wake_s"] / rate
        if "syscalls_s" in r:
            r["syscalls_byte"] = r["syscalls_s"] / rate
    return out


def crosstap_settled(session, com1_total, com2_total, timeout=30):
    want1 = expected_com1(com1_total) if com1_total is not None else None
    want2 = expected_com2(com2_total)

    def ok():
        s = session.screen()
        return (want1 is None or s[:11] == want1) and s[12:] == want2
    try:
        wait_for(ok, timeout=timeout, what="every byte on screen")
        return True
    except RuntimeError:
        return False


# ---------------------------------------------------------------- phases
def phase_both(ct, seconds):
    lines = [Line() for _ in range(4)]
    sessions = []
    try:
        c = ct.start(lines[0], lines[1])
        sessions.append(c)
        j = start_peer(TWO_LINE_PEER[0], TWO_LINE_PEER[1](lines[2].path, lines[3].path), lines[2:])
        sessions.append(j)
        feeds = {"crosstap": [(lines[0], "com1"), (lines[1], "com2")],
                 "jpnevulator": [(lines[2], "com1"), (lines[3], "com2")]}
        out = load_phase(sessions, feeds, "bytes", seconds)
        com1, com2 = out["crosstap"]["fed"]
        out["crosstap"]["lossless"] = crosstap_settled(c, com1, com2)
        return out
    finally:
        for s in sessions:
            s.end()
        for l in lines:
            l.close()


def phase_one(ct, mode, seconds, idle):
    """crosstap with both ports wired and COM2 fed, beside every one-line peer."""
    lines = {name: Line() for name in ["crosstap", *ONE_LINE_PEERS]}
    spare = Line()
    sessions = []
    try:
        c = ct.start(spare, lines["crosstap"])
        sessions.append(c)
        for name, argv in ONE_LINE_PEERS.items():
            sessions.append(start_peer(name, argv(lines[name].path), [lines[name]]))
        feeds = {name: [(line, "com2")] for name, line in lines.items()}
        out = load_phase(sessions, feeds, mode, seconds, idle_first=idle)
        out["crosstap"]["lossless"] = crosstap_settled(c, None, out["crosstap"]["fed"][0])
        return out
    finally:
        for s in sessions:
            s.end()
        for l in [*lines.values(), spare]:
            l.close()


# ---------------------------------------------------------------- faster lines
FAST_CLOCK = {115200: 3, 921600: 24}  # the program's 38400 at these clock multiples
# The fast phases: the rate, and how crosstap is told it: the clock multiple
# in the environment, or the rate on the command line (crosstap -b RATE DEV DEV).
FAST_PHASES = {"fast115200": (115200, "clock"), "fast921600": (921600, "clock"), "rate921600": (921600, "rate")}
LOADED_CLOCK = {921600: 24, 2457600: 64}
FAST_STEP = 0.001  # the fast feeders write every millisecond


def fast_feed_main(fd, rate, start_at, seconds, pattern):
    """Writes the pattern to fd at rate bytes a second from start_at for
    seconds, a chunk every FAST_STEP; prints the count."""
    data = feed_ready(rate, start_at, seconds, pattern)
    sent = 0
    end = start_at + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start_at) * rate)
        while sent < due:
            sent += os.write(fd, data[sent:due])
        time.sleep(max(0.0, FAST_STEP - (time.monotonic() - now)))
    print(sent, flush=True)


class FastFeeder(Feeder):
    def __init__(self, fd, rate, start_at, seconds, pattern):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--fast-feed", str(fd), str(rate), repr(start_at),
             repr(seconds), pattern], pass_fds=(fd,), stdout=subprocess.PIPE, text=True)


class FastLine(Line):
    def __init__(self, baud):
        super().__init__()
        attrs = termios.tcgetattr(self.slave)
        attrs[4] = attrs[5] = getattr(termios, f"B{baud}", termios.B921600)  # a pty runs at any rate
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)


def phase_fast(ct, baud, seconds, how="clock"):
    """Both of crosstap's lines at baud through a faster UART clock, or
    started the new way with the rate and the lines on the command line,
    beside jpnevulator on two lines at the same rate."""
    rate = baud // 10
    clock = str(FAST_CLOCK[baud])
    lines = [FastLine(baud) for _ in range(4)]
    sessions = []
    try:
        if how == "rate":
            c = Session("crosstap", [ct.exe, "-b", str(baud), lines[0].path, lines[1].path])
        else:
            c = Session("crosstap", [ct.exe], env={"PC_COM1": lines[0].path, "PC_COM2": lines[1].path,
                                                   "PC_COM1_CLOCK": clock, "PC_COM2_CLOCK": clock})
        sessions.append(c)
        wait_for(lambda: any("press any key" in r for r in c.screen()), what="crosstap help text")
        c.tmux("send-keys", "-t", "m", "Space")
        wait_for(lambda: c.screen()[11].startswith(SEPARATOR), what="crosstap separator")
        sessions.append(start_peer(TWO_LINE_PEER[0], TWO_LINE_PEER[1](lines[2].path, lines[3].path), lines[2:]))
        start_at = time.monotonic() + LEAD
        feeders = [(s, FastFeeder(line.master, rate, start_at, seconds + 1.0, pattern))
                   for s, pairs in ((sessions[0], ((lines[0], "com1"), (lines[1], "com2"))),
                                    (sessions[1], ((lines[2], "com1"), (lines[3], "com2"))))
                   for line, pattern in pairs]
        time.sleep(max(0.0, start_at + 0.5 - time.monotonic()))
        before = {s.name: snapshot(s) for s in sessions}
        time.sleep(seconds)
        out = {}
        for s in sessions:
            after, b = snapshot(s), before[s.name]
            out[s.name] = {"cpu": 100 * (after["cpu"] - b["cpu"]) / seconds,
                           "term": 100 * (after["term"] - b["term"]) / seconds,
                           "wake_s": (after["wake"] - b["wake"]) / seconds,
                           "threads": {t: 100 * (v - b["threads"].get(t, 0)) / seconds
                                       for t, v in after["threads"].items()}}
        fed = {}
        for s, f in feeders:
            fed.setdefault(s.name, []).append(f.total())
        for s in sessions:
            out[s.name]["fed"] = fed[s.name]
            out[s.name]["fed_rate"] = sum(fed[s.name]) / (seconds + 1.0) / 2
        com1, com2 = fed["crosstap"]
        out["crosstap"]["lossless"] = crosstap_settled(c, com1, com2)
        return out
    finally:
        for s in sessions:
            s.end()
        for l in lines:
            l.close()


def fast_how(phase):
    baud, how = FAST_PHASES[phase]
    return f"x{FAST_CLOCK[baud]} clock" if how == "clock" else f"crosstap -b {baud} DEV DEV"


def fast_feeders(pairs, rate, seconds):
    start_at = time.monotonic() + LEAD
    feeders = [(s, FastFeeder(line.master, rate, start_at, seconds + 1.0, pattern)) for s, line, pattern in pairs]
    time.sleep(max(0.0, start_at + 0.5 - time.monotonic()))
    return feeders


def fast_readings(sessions, seconds):
    before = {s.name: snapshot(s) for s in sessions}
    time.sleep(seconds)
    out = {}
    for s in sessions:
        after, b = snapshot(s), before[s.name]
        out[s.name] = {"cpu": 100 * (after["cpu"] - b["cpu"]) / seconds,
                       "term": 100 * (after["term"] - b["term"]) / seconds,
                       "wake_s": (after["wake"] - b["wake"]) / seconds}
    return out


def start_fast_crosstap(ct, com1, com2, clock, capture=None):
    env = {"PC_COM1": com1.path, "PC_COM2": com2.path, "PC_COM1_CLOCK": str(clock), "PC_COM2_CLOCK": str(clock)}
    if capture:
        env["PC_CAPTURE"] = capture
    c = Session("crosstap", [ct.exe], env=env)
    wait_for(lambda: any("press any key" in r for r in c.screen()), what="crosstap help text")
    c.tmux("send-keys", "-t", "m", "Space")
    wait_for(lambda: c.screen()[11].startswith(SEPARATOR), what="crosstap separator")
    return c


SINGLE_PEERS = {
    "picocom": lambda d, b: ["picocom", "-q", "-b", str(b), "--imap", "spchex,8bithex", d],
    "tio": lambda d, b: ["tio", "-b", str(b), d],
    "cat": lambda d, b: ["cat", d],
}


def phase_single(ct, baud, seconds):
    """One line at baud fed as a USB adapter feeds it (a millisecond's bytes
    a write): crosstap's COM2 through a faster UART clock, beside picocom,
    tio and cat, each on a line of its own."""
    rate = baud // 10
    lines = {name: FastLine(baud) for name in ["crosstap", *SINGLE_PEERS]}
    spare = FastLine(baud)
    sessions = []
    try:
        c = start_fast_crosstap(ct, spare, lines["crosstap"], FAST_CLOCK[baud])
        sessions.append(c)
        for name, argv in SINGLE_PEERS.items():
            sessions.append(start_peer(name, argv(lines[name].path, baud), [lines[name]]))
        by_name = {s.name: s for s in sessions}
        feeders = fast_feeders([(by_name[n], line, "com2") for n, line in lines.items()], rate, seconds)
        out = fast_readings(sessions, seconds)
        for s, f in feeders:
            out[s.name]["fed"] = f.total()
        out["crosstap"]["lossless"] = crosstap_settled(c, None, out["crosstap"]["fed"])
        return out
    finally:
        for s in sessions:
            s.end()
        for l in [*lines.values(), spare]:
            l.close()


def busy_loops(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def capture_counts(path):
    """What a capture file says of each port: bytes received, bytes the
    receiver lost (overrun), bytes taken faster than the line after a stall
    (catch-up), bytes lost on the way out; and the events it missed."""
    counts = {port: {"rx": 0, "overrun": 0, "catch-up": 0, "drop": 0} for port in ("COM1", "COM2")}
    missed = 0
    with open(path, errors="replace") as f:
        for line in f:
            field = line.rstrip("\n").split("\t")
            if len(field) < 4:
                continue
            port, event, data = field[1], field[2], field[3]
            if event == "missed":
                missed += int(data)
            elif port in counts and event == "rx":
                counts[port]["rx"] += len(data.split())
            elif port in counts and event in ("overrun", "catch-up", "drop"):
                counts[port][event] += int(data)
    counts["missed"] = missed
    return counts


def where_bytes_went(ctp):
    """One loaded run's lines: whether the screen shows each whole, and with
    a capture, received of fed, lost in the receiver and caught up."""
    cap = ctp.get("capture")
    parts = []
    for i, port in enumerate(("COM1", "COM2")):
        text = f"{port} {'whole on screen' if ctp['shown'][i] else 'NOT all on screen'}"
        if cap:
            k = cap[port]
            text += f", {k['rx']} of {ctp['fed'][i]} in, {k['overrun']} overrun, {k['catch-up']} caught up"
            if k["drop"]:
                text += f", {k['drop']} dropped out"
        parts.append(text)
    if cap and cap["missed"]:
        parts.append(f"{cap['missed']} events the capture missed")
    return "; ".join(parts)


def phase_loaded(ct, baud, seconds):
    """Both of crosstap's lines at baud on a host loaded on purpose: nothing
    may be lost however busy the host keeps the program's thread. The
    screen says which line lost; with COMPARE_LOADED_CAPTURE=1 the
    program's capture says whether in the receiver (overrun), on the way
    to it, or after it."""
    rate = baud // 10
    lines = [FastLine(baud) for _ in range(2)]
    sessions, loops = [], []
    folder = tempfile.mkdtemp(prefix="crosstap-loaded-")
    capture = os.path.join(folder, "capture")
    try:
        c = start_fast_crosstap(ct, lines[0], lines[1], LOADED_CLOCK[baud], capture=capture if LOADED_CAPTURE else None)
        sessions.append(c)
        loops = busy_loops(LOADED_LOOPS)
        time.sleep(1.0)
        feeders = fast_feeders([(c, lines[0], "com1"), (c, lines[1], "com2")], rate, seconds)
        out = fast_readings(sessions, seconds)
        out["crosstap"]["load"] = float(loadavg().split()[0])
        out["crosstap"]["loops"] = LOADED_LOOPS
        com1, com2 = (f.total() for _, f in feeders)
        out["crosstap"]["fed_rate"] = (com1 + com2) / (seconds + 1.0) / 2
        for p in loops:
            p.kill()
        for p in loops:
            p.wait()
        loops = []
        out["crosstap"]["lossless"] = crosstap_settled(c, com1, com2)
        screen = c.screen()
        out["crosstap"]["shown"] = [screen[:11] == expected_com1(com1), screen[12:] == expected_com2(com2)]
        out["crosstap"]["fed"] = [com1, com2]
        if LOADED_CAPTURE:
            c.end()  # the capture is whole once the program has ended
            out["crosstap"]["capture"] = capture_counts(capture)
        if not out["crosstap"]["lossless"]:
            print(f"compare: loaded{baud} lost: {where_bytes_went(out['crosstap'])}", file=sys.stderr, flush=True)
        return out
    finally:
        for p in loops:
            p.kill()
            p.wait()
        for s in sessions:
            s.end()
        for l in lines:
            l.close()
        shutil.rmtree(folder, ignore_errors=True)


def single_rows(runs):
    rows = []
    for baud in FAST_CLOCK:
        phase = f"single{baud}"
        if phase not in runs[0]:
            continue
        ct = collect(runs, phase, "crosstap", "cpu")
        pico = med(collect(runs, phase, "picocom", "cpu"))
        r = ratio(med(ct), pico)
        lossless = collect(runs, phase, "crosstap", "lossless")
        peers = ", ".join(f"{n} {cell(collect(runs, phase, n, 'cpu'))}" for n in SINGLE_PEERS)
        rows.append(f"| one line at {baud} baud, a millisecond's bytes a write (x{FAST_CLOCK[baud]} clock), CPU of the tool % | "
                    f"{cell(ct)} | {peers} | {fmt(r, '', 2)} to picocom | "
                    f"<= picocom's, nothing lost: {verdict(r is not None and r <= 1 and all(lossless))} |")
        rows.append(f"| one line at {baud}, wake-ups a second | {cell(collect(runs, phase, 'crosstap', 'wake_s'), '', 0)} | "
                    + ", ".join(f"{n} {cell(collect(runs, phase, n, 'wake_s'), '', 0)}" for n in SINGLE_PEERS) + " | — | — |")
    return rows


def loaded_rows(runs):
    rows = []
    for baud in LOADED_CLOCK:
        phase = f"loaded{baud}"
        if phase not in runs[0]:
            continue
        lossless = collect(runs, phase, "crosstap", "lossless")
        loads = collect(runs, phase, "crosstap", "load")
        loops = collect(runs, phase, "crosstap", "loops")
        rows.append(f"| both lines at {baud} baud (x{LOADED_CLOCK[baud]} clock) for {LOADED_SECONDS:.0f} s, "
                    f"{loops[0]} busy loops on {CPUS} CPUs (load average {fmt(min(loads), '', 1)} to "
                    f"{fmt(max(loads), '', 1)}), nothing lost | {sum(lossless)} of {len(lossless)} | — | — | "
                    f"all: {verdict(all(lossless))} |")
        rows.append(f"| both lines at {baud} loaded, CPU of the tool %{' (capture on)' if LOADED_CAPTURE else ''} | {cell(collect(runs, phase, 'crosstap', 'cpu'))} | "
                    f"— | — | — |")
        went = "<br>".join(f"run {k + 1}: {where_bytes_went(r[phase]['crosstap'])}" for k, r in enumerate(runs))
        source = " (the program's capture)" if LOADED_CAPTURE else ""
        rows.append(f"| both lines at {baud} loaded, where the bytes went{source} | {went} | "
                    f"— | — | — |")
    return rows


def fast_rows(runs):
    rows = []
    for phase, (baud, _) in FAST_PHASES.items():
        if phase not in runs[0]:
            continue
        ct, jp = collect(runs, phase, "crosstap", "cpu"), collect(runs, phase, "jpnevulator", "cpu")
        r = ratio(med(ct), med(jp))
        lossless = collect(runs, phase, "crosstap", "lossless")
        rows.append(f"| both lines at {baud} baud ({baud // 10} B/s each, {fast_how(phase)}), CPU of the tool % | "
                    f"{cell(ct)} | jpnevulator {cell(jp)} | {fmt(r, '', 2)} | "
                    f"under jpnevulator, nothing lost: {verdict(r is not None and r < 1 and all(lossless))} |")
        rows.append(f"| both lines at {baud}, CPU of its terminal % | {cell(collect(runs, phase, 'crosstap', 'term'))} | "
                    f"jpnevulator {cell(collect(runs, phase, 'jpnevulator', 'term'))} | — | — |")
        rows.append(f"| both lines at {baud}, wake-ups a second | {cell(collect(runs, phase, 'crosstap', 'wake_s'), '', 0)} | "
                    f"jpnevulator {cell(collect(runs, phase, 'jpnevulator', 'wake_s'), '', 0)} | — | — |")
        rows.append(f"| both lines at {baud}, bytes fed a second a line | "
                    f"{cell(collect(runs, phase, 'crosstap', 'fed_rate'), '', 0)} | "
                    f"jpnevulator {cell(collect(runs, phase, 'jpnevulator', 'fed_rate'), '', 0)} | — | — |")
        rows.append(f"| both lines at {baud}, nothing lost (every byte in its window, in order) | "
                    f"{sum(lossless)} of {len(lossless)} | — | — | all: {verdict(all(lossless))} |")
    return rows


def fast_threads_note(runs):
    """crosstap's CPU by thread in the fast phases (median)."""
    notes = []
    for phase, (baud, _) in FAST_PHASES.items():
        if phase not in runs[0]:
            continue
        names = {}
        for r in runs:
            threads = r[phase]["crosstap"]["threads"]
            main_tid = min(int(t.split("/")[1]) for t in threads)
            for t, v in threads.items():
                name, tid = t.split("/")
                names.setdefault(name + (" (main)" if int(tid) == main_tid else ""), []).append(v)
        notes.append(f"crosstap's threads, both lines at {baud} ({fast_how(phase)}), CPU %: "
                     + ", ".join(f"{n} {fmt(med(v), '', 1)}" for n, v in names.items()))
    return "\n".join(notes)


def sample_latency(sessions, lines, samples):
    """ms from one byte written to each session's line (lines by session
    name) to its pane's first output notice; the sessions in a new order
    each round, every byte after a quiet spell; inf for a byte never shown."""
    for s in sessions:
        s.attach_control()
    time.sleep(0.5)
    got = {s.name: [] for s in sessions}
    for k in range(samples):
        order = sessions[:]
        random.shuffle(order)
        for s in order:
            time.sleep(0.03)  # the line is quiet, the last output long gone
            s.drain()
            t0 = time.monotonic()
            os.write(lines[s.name].master, bytes([com2_byte(k)]))
            try:
                got[s.name].append(1000 * (s.notices.get(timeout=2) - t0))
            except queue.Empty:
                got[s.name].append(float("inf"))
    return got


def phase_latency(ct, samples):
    """One byte after a quiet line, round robin over the tools."""
    lines = {name: Line() for name in ["crosstap", "jpnevulator", "picocom", "tio", "minicom", "socat", "cat"]}
    spare = Line()
    sessions = []
    try:
        c = ct.start(spare, lines["crosstap"])
        sessions.append(c)
        for name in list(lines)[1:]:
            sessions.append(start_peer(name, ONE_LINE_PEERS[name](lines[name].path), [lines[name]]))
        return sample_latency(sessions, lines, samples)
    finally:
        for s in sessions:
            s.end()
        for l in [*lines.values(), spare]:
            l.close()


class Inotify:
    IN_OPEN = 0x20

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)

    def watch(self, path):
        return self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN)

    def close(self):
        os.close(self.fd)


def start_child(argv, env, terminal_slave):
    def controlling():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    return subprocess.Popen(argv, env=env, stdin=terminal_slave, stdout=terminal_slave,
                            stderr=terminal_slave, start_new_session=True, preexec_fn=controlling)


def one_start(name, ct):
    """Exec to the help text on the terminal (crosstap) or to the device being
    opened (peers), in ms."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    lines = [Line(), Line()] if name in ("crosstap", "jpnevulator2") else [Line()]
    notify = Inotify()
    for l in lines:
        notify.watch(l.path)
    env = dict(os.environ, TERM="xterm", LANG="C.UTF-8")
    if name == "crosstap":
        argv, env = [ct.exe], dict(env, PC_COM1=lines[0].path, PC_COM2=lines[1].path)
    elif name == "jpnevulator2":
        argv = TWO_LINE_PEER[1](lines[0].path, lines[1].path)
    else:
        argv = ONE_LINE_PEERS[name](lines[0].path)
    child = start_child(argv, env, slave)
    t0 = time.monotonic()
    opened, text, t_open, t_text = set(), b"", None, None
    deadline = t0 + 10
    while time.monotonic() < deadline:
        r, _, _ = select.select([master, notify.fd], [], [], 0.5)
        now = time.monotonic()
        if notify.fd in r:
            data = os.read(notify.fd, 4096)
            while data:
                wd = struct.unpack_from("i", data)[0]
                opened.add(wd)
                data = data[16 + struct.unpack_from("I", data, 12)[0]:]
            if len(opened) == len(lines) and t_open is None:
                t_open = now
        if master in r:
            try:
                text += os.read(master, 4096)
            except OSError:
                pass
            if b"press any key" in text and t_text is None:
                t_text = now
        if t_open is not None and (name != "crosstap" or t_text is not None):
            break
    child.terminate()
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    notify.close()
    os.close(slave)
    os.close(master)
    for l in lines:
        l.close()
    ms = lambda t: 1000 * (t - t0) if t is not None else float("inf")  # noqa: E731
    return ms(t_text) if name == "crosstap" else ms(t_open), ms(t_open)


def phase_starts(ct, count):
    names = ["crosstap", "jpnevulator", "jpnevulator2", "picocom", "tio", "minicom", "socat", "cat"]
    got = {n: [] for n in names}
    got["crosstap (ports open)"] = []
    for _ in range(count):
        random.shuffle(names)
        for n in names:
            main_figure, opened = one_start(n, ct)
            got[n].append(main_figure)
            if n == "crosstap":
                got["crosstap (ports open)"].append(opened)
    return got


# ---------------------------------------------------------------- the table
def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def pct(values, q):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    return values[min(len(values) - 1, int(q * len(values)))]


def fmt(v, unit="", digits=1):
    if v is None:
        return "n/a"
    if v == float("inf"):
        return "lost"
    return f"{v:.{digits}f}{unit}"


def cell(values, unit="", digits=1):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return f"{fmt(med(values), unit, digits)} ({fmt(min(values), '', digits)}-{fmt(max(values), '', digits)})"


def collect(runs, phase, tool, key):
    return [r[phase][tool].get(key) for r in runs if tool in r[phase]]


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def verdict(ok):
    return "met" if ok else "NOT met"


def load_1min():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_quiet(phase):
    """Waits, at most QUIET_WAIT seconds, for the load average to fall under
    QUIET_LOAD; returns the load the phase starts at."""
    until = time.monotonic() + QUIET_WAIT
    told = False
    while load_1min() >= QUIET_LOAD and time.monotonic() < until:
        if not told:
            print(f"compare: {phase}: waiting for load average under {QUIET_LOAD} (now {load_1min():.2f})",
                  file=sys.stderr, flush=True)
            told = True
        time.sleep(2.0)
    return load_1min()


def load_note(runs):
    """The load every phase started at, and whether the table is fit for the goals."""
    loads = [v for r in runs for v in r.get("_loads", {}).values()]
    if not loads:
        return ""
    worst = max(loads)
    note = f"Load average at the start of each phase: {min(loads):.2f} to {worst:.2f}."
    if worst >= QUIET_LOAD:
        note = (f"**NOT FIT FOR THE GOALS: phases started at load average up to {worst:.2f} "
                f"(quiet is under {QUIET_LOAD}); the verdicts below say nothing.** ") + note
    return note


def table(runs, load):
    rows = []
    rows.append("| figure | crosstap | peers (median, range over runs) | ratio | goal |")
    rows.append("|---|---|---|---|---|")

    def peer_cells(phase, key, names, unit="", digits=1, scale=1.0):
        return ", ".join(f"{n} {cell([v * scale for v in collect(runs, phase, n, key) if v is not None], unit, digits)}"
                         for n in names)

    have = set(runs[0]) - {"_loads"}
    # both lines
    if "both" in have:
        rows.extend(both_rows(runs, peer_cells))
    for phase, label in (("one", "one line at 3840 B/s, byte by byte"), ("chunk", "one line at 3840 B/s in 96-byte chunks")):
        if phase in have:
            rows.extend(one_rows(runs, phase, label, peer_cells))
    if "both" in have:
        rows.extend(wake_rows(runs, peer_cells))
    if "latency" in have:
        rows.extend(latency_rows(runs))
    loaded = [p for p in ("both", "one", "chunk") if p in have]
    if loaded:
        rows.extend(memory_rows(runs, loaded))
        rows.extend(unbacked_rows(runs, loaded))
    if "one" in have:
        rows.extend(idle_rows(runs))
    if "starts" in have:
        rows.extend(start_rows(runs))
    rows.extend(fast_rows(runs))
    rows.extend(tap_rows(runs, collect, cell, med, fmt, verdict))
    rows.extend(single_rows(runs))
    rows.extend(loaded_rows(runs))
    if loaded:
        lossless = [r[p]["crosstap"]["lossless"] for r in runs for p in loaded]
        rows.append(f"| nothing lost (every byte in its window, in order), loaded phases | "
                    f"{sum(lossless)} of {len(lossless)} | — | — | all: {verdict(all(lossless))} |")
    lat = [v for r in runs for v in r.get("latency", {}).get("crosstap", [])]
    st = [v for r in runs for v in r.get("starts", {}).get("crosstap", [])]
    head = (f"{len(runs)} runs of {SECONDS:.0f} s a phase at 38400 baud (3840 B/s a line); "
            f"latency {len(lat)} samples a tool, start-up {len(st)}; "
            f"load average at start {load[0]}, at end {load[1]}; {CPUS} CPUs of {os.cpu_count()}.")
    return head + "\n\n" + load_note(runs) + "\n\n" + "\n".join(rows)


def both_rows(runs, peer_cells):
    rows = []
    ct = med(collect(runs, "both", "crosstap", "cpu"))
    jp = med(collect(runs, "both", "jpnevulator", "cpu"))
    r = ratio(ct, jp)
    rows.append(f"| both lines at 3840 B/s, CPU of the tool % | {cell(collect(runs, 'both', 'crosstap', 'cpu'))} | "
                f"{peer_cells('both', 'cpu', ['jpnevulator'])} | {fmt(r, '', 2)} | "
                f"<= 0.33: {verdict(r is not None and r <= 1 / 3)} |")
    ctt = [a + b for a, b in zip(collect(runs, "both", "crosstap", "cpu"), collect(runs, "both", "crosstap", "term"))]
    jpt = [a + b for a, b in zip(collect(runs, "both", "jpnevulator", "cpu"),
                                 collect(runs, "both", "jpnevulator", "term"))]
    rows.append(f"| both lines, CPU of its terminal (tmux) % | {cell(collect(runs, 'both', 'crosstap', 'term'))} | "
                f"{peer_cells('both', 'term', ['jpnevulator'])} | "
                f"{fmt(ratio(med(collect(runs, 'both', 'crosstap', 'term')), med(collect(runs, 'both', 'jpnevulator', 'term'))), '', 2)} | — |")
    r = ratio(med(ctt), med(jpt))
    rows.append(f"| both lines, tool + terminal % | {cell(ctt)} | jpnevulator {cell(jpt)} | {fmt(r, '', 2)} | "
                f"<= 0.2: {verdict(r is not None and r <= 0.2)} |")
    return rows


def one_rows(runs, phase, label, peer_cells):
    rows = []
    peers = list(ONE_LINE_PEERS)
    if True:
        ct = med(collect(runs, phase, "crosstap", "cpu"))
        best = min((med(collect(runs, phase, n, "cpu")) for n in ("picocom", "tio")), default=None)
        catm = med(collect(runs, phase, "cat", "cpu"))
        jpm = med(collect(runs, phase, "jpnevulator", "cpu"))
        ok = ct is not None and best is not None and catm is not None and ct <= best / 2 and ct < catm
        goal = "<= half of best of picocom/tio, under cat"
        if phase == "chunk":
            ok = ok and jpm is not None and ct <= jpm
            goal += ", <= jpnevulator"
        rows.append(f"| {label}, CPU of the tool % | {cell(collect(runs, phase, 'crosstap', 'cpu'))} | "
                    f"{peer_cells(phase, 'cpu', peers)} | {fmt(ratio(ct, best), '', 2)} to best of picocom/tio, "
                    f"{fmt(ratio(ct, catm), '', 2)} to cat | {goal}: {verdict(ok)} |")
        rows.append(f"| {label}, CPU of its terminal % | {cell(collect(runs, phase, 'crosstap', 'term'))} | "
                    f"{peer_cells(phase, 'term', peers)} | — | — |")
    return rows


def wake_rows(runs, peer_cells):
    rows = []
    peers = list(ONE_LINE_PEERS)
    have = set(runs[0])
    wb = med(collect(runs, "both", "crosstap", "wake_byte"))
    rows.append(f"| wake-ups a second, both lines | {cell(collect(runs, 'both', 'crosstap', 'wake_s'), '', 0)} | "
                f"{peer_cells('both', 'wake_s', ['jpnevulator'], '', 0)} | — | — |")
    rows.append(f"| wake-ups per received byte, both lines | {cell(collect(runs, 'both', 'crosstap', 'wake_byte'), '', 2)} | "
                f"{peer_cells('both', 'wake_byte', ['jpnevulator'], '', 2)} | — | "
                f"<= 0.1: {verdict(wb is not None and wb <= 0.1)} |")
    for phase, label in (("one", "one line"), ("chunk", "one line, 96-byte chunks")):
        if phase not in have:
            continue
        wb1 = med(collect(runs, phase, "crosstap", "wake_byte"))
        rows.append(f"| wake-ups per received byte, {label} | {cell(collect(runs, phase, 'crosstap', 'wake_byte'), '', 2)} | "
                    f"{peer_cells(phase, 'wake_byte', peers, '', 2)} | — | <= 0.1: {verdict(wb1 is not None and wb1 <= 0.1)} |")
    sb = med([v for v in collect(runs, 'both', 'crosstap', 'syscalls_byte') if v is not None])
    rows.append(f"| system calls per byte, both lines | {cell(collect(runs, 'both', 'crosstap', 'syscalls_byte'), '', 2)} | "
                f"{peer_cells('both', 'syscalls_byte', ['jpnevulator'], '', 2)} | — | "
                f"<= 0.3: {verdict(sb is not None and sb <= 0.3)} |")
    if "one" in have:
        rows.append(f"| system calls per byte, one line | {cell(collect(runs, 'one', 'crosstap', 'syscalls_byte'), '', 2)} | "
                f"{peer_cells('one', 'syscalls_byte', peers, '', 2)} | — | — |")
    return rows


def latency_rows(runs):
    rows = []
    lat = {n: [v for r in runs for v in r["latency"][n]] for n in runs[0]["latency"]}
    lat_med = {n: med(v) for n, v in lat.items()}
    best_peer = min(v for n, v in lat_med.items() if n != "crosstap" and n != "cat")
    ct_med, ct_p99 = lat_med["crosstap"], pct(lat["crosstap"], 0.99)
    ok = ct_med <= best_peer + 0.1 and ct_p99 <= 2.0
    rows.append(f"| latency, one byte after a quiet line to the terminal's output, ms: median / 99th pct | "
                f"{fmt(ct_med, '', 2)} / {fmt(ct_p99, '', 2)} | "
                + ", ".join(f"{n} {fmt(lat_med[n], '', 2)} / {fmt(pct(lat[n], 0.99), '', 2)}" for n in lat if n != "crosstap")
                + f" | {fmt(ct_med - best_peer, '', 2)} ms over the best peer | median <= best peer + 0.1, 99th <= 2: {verdict(ok)} |")
    return rows


def memory_rows(runs, loaded):
    rows = []
    peers = list(ONE_LINE_PEERS)
    single = [p for p in loaded if p != "both"]
    rss = [max(r[p]["crosstap"]["rss_kib"] for p in loaded) / 1024 for r in runs]
    rows.append(f"| peak RSS MiB | {cell(rss, '', 2)} | "
                + ", ".join(f"{n} {cell([max(r[p][n]['rss_kib'] for p in single) / 1024 for r in runs], '', 2)}" for n in (peers if single else []))
                + f" | — | <= 1.6: {verdict(med(rss) <= 1.6)} |")
    return rows


def unbacked_rows(runs, loaded):
    """Memory no file backs (Pss_Anon + Pss_Shmem) and PSS, KiB: crosstap
    with both lines loaded, every peer on its own line (the one-line phases)."""
    rows = []
    both = "both" in loaded
    single = [p for p in loaded if p != "both"]
    phase = "both" if both else loaded[0]
    peers = [n for n in ONE_LINE_PEERS if single]

    def figure(tool, key, phases):
        return [max(r[p][tool]["unbacked"][key] for p in phases) for r in runs]
    ct = figure("crosstap", "unbacked", [phase])
    rows.append(f"| memory no file backs KiB, {'both lines' if both else 'one line'} loaded "
                f"(Pss_Anon + Pss_Shmem) | {cell(ct, '', 0)} | "
                + ", ".join(f"{n} {cell(figure(n, 'unbacked', single), '', 0)}" for n in peers)
                + f" | — | <= 512: {verdict(med(ct) <= 512)} |")
    rows.append(f"| of which shared memory (the copy in memory of the executable) KiB | "
                f"{cell(figure('crosstap', 'shmem', [phase]), '', 0)} | — | — | — |")
    rows.append(f"| PSS KiB | {cell(figure('crosstap', 'pss', [phase]), '', 0)} | "
                + ", ".join(f"{n} {cell(figure(n, 'pss', single), '', 0)}" for n in peers) + " | — | — |")
    return rows


def idle_rows(runs):
    rows = []
    peers = list(ONE_LINE_PEERS)
    ic, iw = med(collect(runs, "one", "crosstap", "idle_cpu")), med(collect(runs, "one", "crosstap", "idle_wake"))
    rows.append(f"| idle CPU % / wake-ups a second | {fmt(ic, '', 3)} / {fmt(iw, '', 1)} | "
                + ", ".join(f"{n} {fmt(med(collect(runs, 'one', n, 'idle_cpu')), '', 3)} / {fmt(med(collect(runs, 'one', n, 'idle_wake')), '', 1)}" for n in peers)
                + f" | — | 0 / 0: {verdict(ic == 0 and iw == 0)} |")
    return rows


def start_rows(runs):
    rows = []
    st = {n: [v for r in runs for v in r["starts"][n]] for n in runs[0]["starts"]}
    st_peer = {n: med(v) for n, v in st.items() if not n.startswith("crosstap")}
    ct_st = med(st["crosstap"])
    picocom = st_peer["picocom"]
    rows.append(f"| start-up ms: crosstap exec to help text; peers exec to port open | {cell(st['crosstap'], '', 2)} "
                f"(ports open at {fmt(med(st['crosstap (ports open)']), '', 2)}) | "
                + ", ".join(f"{n.replace('jpnevulator2', 'jpnevulator (two lines)')} {fmt(v, '', 2)}" for n, v in st_peer.items())
                + f" | {fmt(ratio(ct_st, picocom), '', 2)} to picocom | <= twice picocom's: {verdict(ct_st <= 2 * picocom)} |")
    return rows


def threads_note(runs):
    """crosstap's CPU by thread in the both-lines phase (median)."""
    if "both" not in runs[0]:
        return ""
    names = {}
    for r in runs:
        for t, v in r["both"]["crosstap"]["threads"].items():
            names.setdefault(t.split("/")[0] + (" (main)" if t.split("/")[1] == str(min(
                int(x.split("/")[1]) for x in r["both"]["crosstap"]["threads"])) else ""), []).append(v)
    return "crosstap's threads, both lines, CPU %: " + ", ".join(f"{n} {fmt(med(v), '', 1)}" for n, v in names.items())


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    work = tempfile.mkdtemp(prefix="crosstap-compare-")
    try:
        ct = Crosstap(work)
        load = [loadavg(), None]
        runs = []
        for k in range(RUNS):
            print(f"compare: run {k + 1} of {RUNS} (load {loadavg()})", file=sys.stderr, flush=True)
            phases = {"both": lambda: phase_both(ct, SECONDS),
                      "one": lambda: phase_one(ct, "bytes", SECONDS, idle=SECONDS),
                      "chunk": lambda: phase_one(ct, "chunks", SECONDS, idle=0.0),
                      "latency": lambda: phase_latency(ct, LATENCY_SAMPLES),
                      "starts": lambda: phase_starts(ct, STARTS),
                      "fast115200": lambda: phase_fast(ct, 115200, SECONDS),
                      "fast921600": lambda: phase_fast(ct, 921600, SECONDS),
                      "rate921600": lambda: phase_fast(ct, 921600, SECONDS, how="rate"),
                      "tap": lambda: phase_tap(ct, SECONDS, LATENCY_SAMPLES, Session, wait_for, SEPARATOR, cpu),
                      "single115200": lambda: phase_single(ct, 115200, SECONDS),
                      "single921600": lambda: phase_single(ct, 921600, SECONDS),
                      "loaded921600": lambda: phase_loaded(ct, 921600, LOADED_SECONDS),
                      "loaded2457600": lambda: phase_loaded(ct, 2457600, LOADED_SECONDS)}
            run = {"_loads": {}}
            for name in PHASES:
                # A loaded phase loads the host itself; it starts once the last one's load has gone.
                run["_loads"][name] = wait_quiet(name)
                run[name] = phases[name]()
            runs.append(run)
        load[1] = loadavg()
        text = table(runs, load) + "\n\n" + threads_note(runs) + "\n\n" + fast_threads_note(runs) + "\n"
        print(text)
        if os.environ.get("COMPARE_JSON"):
            with open(os.environ["COMPARE_JSON"], "w") as f:
                json.dump(runs, f, indent=1, default=str)
        if os.environ.get("COMPARE_OUT"):
            with open(os.environ["COMPARE_OUT"], "w") as f:
                f.write(text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--fast-feed":
        fd, rate, start_at, seconds, pattern = sys.argv[2:7]
        fast_feed_main(int(fd), int(rate), float(start_at), float(seconds), pattern)
    elif len(sys.argv) > 1 and sys.argv[1] == "--feed":
        fd, mode, start_at, seconds, pattern = sys.argv[2:7]
        feed_main(int(fd), mode, float(start_at), float(seconds), pattern)
    else:
        main()
