#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts per received byte for one crosstap run, which a loaded machine does
not spoil as it spoils CPU figures: context switches of all its threads from
/proc, system calls from strace -c -f and from perf's raw_syscalls count.
The monitor runs as bench/compare runs it (tmux at 80x25, 38400 baud, host
tty devices on ptys), fed at 3840 bytes a second a line.

    bench/counts.py [LINES [MODE [SECONDS]]]    LINES 1 or 2 (2), MODE bytes
                                                or chunks (bytes), SECONDS (10)
CROSSTAP_EXE names the build; after tools/deps bench."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import Crosstap, Feeder, LEAD, Line, RATE  # noqa: E402


def switches(pid):
    """Voluntary and involuntary context switches of all the process's threads."""
    v = n = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches"):
                    v += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    n += int(line.split()[1])
    return v, n


def strace_counts(pid, seconds, out):
    p = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)], stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    p.wait()
    with open(out) as f:
        text = f.read()
    total = [l for l in text.splitlines() if l.strip().endswith("total")]
    return (int(total[0].split()[3]) if total else 0), text


def perf_syscalls(pid, seconds):
    r = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "--", "sleep",
                        str(seconds)], capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "raw_syscalls" in line and line.split(",")[0].isdigit():
            return int(line.split(",")[0])
    return None


def main():
    lines_n = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    mode = sys.argv[2] if len(sys.argv) > 2 else "bytes"
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    work = tempfile.mkdtemp(prefix="crosstap-counts-")
    lines = [Line(), Line()]
    session = None
    try:
        session = Crosstap(work).start(lines[0], lines[1])
        start_at = time.monotonic() + LEAD
        feeders = [Feeder(lines[i].master, mode, start_at, 3 * seconds + 4, ["com1", "com2"][i])
                   for i in range(2)[-lines_n:]]
        time.sleep(max(0.0, start_at + 1 - time.monotonic()))
        rate = RATE * lines_n
        v0, n0 = switches(session.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        v1, n1 = switches(session.pid)
        span = time.monotonic() - t0
        print(f"{lines_n} line(s), {mode}, {rate} B/s; load {open('/proc/loadavg').read().split()[0]}")
        print(f"wake-ups per byte: voluntary {(v1 - v0) / (rate * span):.3f}, "
              f"involuntary {(n1 - n0) / (rate * span):.3f} ({(v1 - v0) / span:.0f} voluntary a second)")
        calls, table = strace_counts(session.pid, seconds, os.path.join(work, "strace"))
        print(f"system calls per byte, strace -c -f: {calls / (rate * seconds):.3f}")
        n = perf_syscalls(session.pid, seconds)
        if n is not None:
            print(f"system calls per byte, perf raw_syscalls: {n / (rate * seconds):.3f}")
        print(table)
        for f in feeders:
            f.total()
    finally:
        if session:
            session.end()
        for l in lines:
            l.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
