#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs one part of the delivery program on a terminal of its own (the
machine needs a controlling terminal), both ports on loop wires; passes when
the program's every check passed. Prints what it printed and the number of
interrupt signals the machine sent.

    run.py PROGRAM bytes|timing|preempt|latency
"""
import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time

TIMEOUT = 800  # seconds; the preempt part under the sanitizers is the slowest


def run(program, part):
    stats = tempfile.NamedTemporaryFile(prefix="delivery-stats-", delete=False)
    stats.close()
    env = dict(os.environ, PC_COM1="loop", PC_COM2="loop", PC_STATS=stats.name, TERM="xterm")
    env.pop("PC_PACING", None)  # paced, as a user runs it
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(program, [program, part], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    out = b""
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the program ended and the terminal went with it
            break
        if not chunk:
            break
        out += chunk
    else:
        os.kill(pid, 9)
        print(out.decode(errors="replace"))
        print(f"delivery {part}: no end after {TIMEOUT} s")
        return 1
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    print(out.decode(errors="replace").replace("\r\n", "\n"), end="")
    with open(stats.name) as f:
        print(f"{part}: {f.read().strip() or 'no stats written'}")
    os.unlink(stats.name)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print(f"delivery {part}: exit status {code}")
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2]))
