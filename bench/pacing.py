#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A peer flooding COM2 at full speed is held back by the wire: at 38400 baud
it gets about 3840 bytes a second into the machine, not a hundred times more."""
import os
import select
import shutil
import tempfile
import time
import tty

from common import capture_env, monitor_at_38400  # (also puts the test harness on the path)
from harness import Monitor, start_and_pass_help

SECONDS = float(os.environ.get("PACING_SECONDS", "20"))

work = tempfile.mkdtemp(prefix="crosstap-pacing-")
exe = monitor_at_38400(work)
with Monitor(exe=exe, env=capture_env(work)) as m:
    start_and_pass_help(m)
    m.port("COM2")  # the link is there
    fd = os.open(m.links["COM2"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    sent, start = 0, time.monotonic()
    chunk = b"x" * 4096
    while time.monotonic() - start < SECONDS:
        select.select([], [fd], [], 0.1)
        try:
            sent += os.write(fd, chunk)
        except BlockingIOError:  # the wire is full: held back
            pass
    elapsed = time.monotonic() - start
    print(f"pacing: peer wrote {sent} bytes in {elapsed:.1f} s = {sent / elapsed:.0f} bytes/s "
          f"at 38400 baud (line rate 3840 bytes/s; the rest is pty and ring buffering)")
    os.close(fd)
    m.keys("Escape")
    m.exit_status()
shutil.rmtree(work, ignore_errors=True)
