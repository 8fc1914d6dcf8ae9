#!/usr/bin/env python3
"""An idle monitor with both ports wired: CPU use and wake-ups a second."""
import os
import shutil
import tempfile
import time

from common import capture_env, cpu_seconds, read_stats, wakeups
from harness import Monitor, start_and_pass_help

SECONDS = float(os.environ.get("IDLE_SECONDS", "10"))

work = tempfile.mkdtemp(prefix="crosstap-idle-")
stats = os.path.join(work, "stats")
with Monitor(env={"PC_STATS": stats, **capture_env(work)}) as m:
    start_and_pass_help(m)
    pid = m.pid()
    m.port("COM1"), m.port("COM2")  # peers attached, silent
    time.sleep(1)
    cpu0, wake0 = cpu_seconds(pid), wakeups(pid)
    time.sleep(SECONDS)
    cpu, wake = cpu_seconds(pid) - cpu0, wakeups(pid) - wake0
    print(f"idle: CPU {100 * cpu / SECONDS:.3f}% of a core, {wake / SECONDS:.1f} wake-ups a second "
          f"over {SECONDS:.0f} s (goal: under 1%)")
    m.keys("Escape")
    m.exit_status()
print(f"idle: {read_stats(stats)}")
shutil.rmtree(work, ignore_errors=True)
