#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An idle monitor with both ports wired: CPU use and wake-ups a second."""
import os
import shutil
import tempfile
import time

from common import capture_env, idle_figures, read_stats
from harness import Monitor, start_and_pass_help

SECONDS = float(os.environ.get("IDLE_SECONDS", "10"))

work = tempfile.mkdtemp(prefix="crosstap-idle-")
stats = os.path.join(work, "stats")
with Monitor(env={"PC_STATS": stats, **capture_env(work)}) as m:
    start_and_pass_help(m)
    pid = m.pid()
    m.port("COM1"), m.port("COM2")  # peers attached, silent
    time.sleep(1)
    cpu, wake = idle_figures(pid, SECONDS)
    print(f"idle: CPU {cpu:.3f}% of a core, {wake:.1f} wake-ups a second "
          f"over {SECONDS:.0f} s (goal: under 1%)")
    m.keys("Escape")
    m.exit_status()
print(f"idle: {read_stats(stats)}")
shutil.rmtree(work, ignore_errors=True)
