#!/usr/bin/env python3
"""Start-up cost of running from a copy in memory: the program started with no
controlling terminal loads and then refuses at once; its run times with
PC_LOAD=memory (the default) and PC_LOAD=file, interleaved, give the cost."""
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import common  # noqa: F401  (puts the test harness on the path)
from harness import EXE

RUNS = int(os.environ.get("STARTUP_RUNS", "300"))


def one_run(exe, load):
    env = dict(os.environ, PC_LOAD=load, PC_COM1="none", PC_COM2="none")
    began = time.perf_counter()
    out = subprocess.run([exe], stdin=subprocess.DEVNULL, capture_output=True,
                         start_new_session=True, env=env)
    took = time.perf_counter() - began
    assert out.returncode == 2, out.stderr
    return took


work = tempfile.mkdtemp(prefix="crosstap-bench-")
try:
    exe = os.path.join(work, "crosstap")
    shutil.copy2(EXE, exe)
    times = {"memory": [], "file": []}
    for load in times:  # warm the page cache and the loader
        one_run(exe, load)
    for _ in range(RUNS):
        for load in times:
            times[load].append(one_run(exe, load))
    med = {k: statistics.median(v) * 1000 for k, v in times.items()}
    print(f"startup: {os.path.getsize(exe) / 1e6:.1f} MB executable, median of {RUNS} starts: "
          f"from memory {med['memory']:.2f} ms, from its file {med['file']:.2f} ms, "
          f"added {med['memory'] - med['file']:.2f} ms (goal: under 5 ms)")
finally:
    shutil.rmtree(work, ignore_errors=True)
