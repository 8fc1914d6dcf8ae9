#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An idle monitor whose COM1 device went away (a pty pair made by socat under
a fixed link name, then ended): wake-ups a second while it waits for the
device to come back, then how soon it is taken again when it does."""
import os
import shutil
import subprocess
import tempfile
import termios
import time

from common import idle_figures
from harness import Monitor, start_and_pass_help, wait_until

SECONDS = float(os.environ.get("IDLE_SECONDS", "10"))

work = tempfile.mkdtemp(prefix="crosstap-idle-gone-")
device = os.path.join(work, "by-id", "usb-Bench_Adapter-if00")
os.makedirs(os.path.dirname(device))


def plug():
    p = subprocess.Popen(["socat", f"PTY,link={device},raw,echo=0", f"PTY,link={work}/peer,raw,echo=0"])
    wait_until(lambda: os.path.exists(device), what="socat's link")
    return p


socat = plug()
with Monitor(com1=device) as m:
    start_and_pass_help(m)
    pid = m.pid()
    socat.terminate()
    socat.wait()
    time.sleep(1)
    cpu, wake = idle_figures(pid, SECONDS)
    print(f"idle, COM1 gone: CPU {cpu:.3f}% of a core, {wake:.1f} wake-ups a second "
          f"over {SECONDS:.0f} s (goal: 0)")
    start = time.monotonic()
    socat = plug()
    # Taken again: the monitor's slave holds the pty, so socat's master sees it open.
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    wait_until(lambda: termios.tcgetattr(fd)[4] == termios.B2400, what="the device taken again")
    os.close(fd)
    print(f"idle, COM1 back: programmed again {1000 * (time.monotonic() - start):.0f} ms after socat started")
    m.keys("Escape")
    m.exit_status()
    print("idle, COM1: " + " | ".join(line for line in m.stderr().splitlines() if "gone at" in line))
socat.terminate()
socat.wait()
shutil.rmtree(work, ignore_errors=True)
