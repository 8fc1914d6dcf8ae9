#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up: exec to the help text on the user's terminal, both ports on ptys
made here, as bench/compare measures it (own pty, no tmux). The default
monitor run runs from its file; PC_LOAD=memory runs it from a copy in memory
as a SETUP run does, and the difference is what the copy costs. picocom's
exec to its port being opened, interleaved with them, is the goal's yardstick
(where it is installed: tools/deps bench)."""
import os
import shutil
import statistics
import tempfile

import common
import compare

RUNS = int(os.environ.get("STARTUP_RUNS", "100"))


class Program:
    exe = None


def one_run(name, load, ct):
    os.environ["PC_LOAD"] = load  # one_start hands its own environment on
    text, _ = compare.one_start(name, ct)
    return text


work = tempfile.mkdtemp(prefix="crosstap-bench-")
try:
    ct = Program()
    ct.exe = common.monitor_at_38400(work)
    runs = {"default": ("crosstap", ""), "memory": ("crosstap", "memory")}
    if shutil.which("picocom"):
        runs["picocom"] = ("picocom", "")
    times = {k: [] for k in runs}
    for name, load in runs.values():  # warm the page cache and the loader
        one_run(name, load, ct)
    for _ in range(RUNS):
        for k, (name, load) in runs.items():
            times[k].append(one_run(name, load, ct))
    med = {k: statistics.median(v) for k, v in times.items()}
    line = (f"startup: median of {RUNS} starts, exec to the help text: from its file (the default) "
            f"{med['default']:.2f} ms, from memory (PC_LOAD=memory, as SETUP) {med['memory']:.2f} ms")
    if "picocom" in med:
        line += (f"; picocom exec to port open {med['picocom']:.2f} ms, ratio {med['default'] / med['picocom']:.1f}"
                 f" (goal: at most 2)")
    print(line)
finally:
    shutil.rmtree(work, ignore_errors=True)
