# SPDX-License-Identifier: MIT
"""Shared pieces of the benchmarks: process CPU and memory readings."""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

TICK = os.sysconf("SC_CLK_TCK")


def capture_env(work):
    """With BENCH_CAPTURE set (bench/run --capture), the monitor records a
    capture into work/bench.cap: the same figures with the capture on."""
    if not os.environ.get("BENCH_CAPTURE"):
        return {}
    return {"PC_CAPTURE": os.path.join(work, "bench.cap")}


def monitor_at_38400(work):
    """A copy of the built monitor in work, set to 38400 baud on both ports.
    CROSSTAP_EXE names the build; by default the linked one, whose setup
    block is the shipped one whatever SETUP did to build/crosstap."""
    exe = os.path.join(work, "crosstap")
    shutil.copy2(os.environ.get("CROSSTAP_EXE", os.path.join(HERE, "..", "build", "linked", "crosstap")), exe)
    subprocess.run([sys.executable, os.path.join(HERE, "setblock.py"), exe, "38400", "38400"], check=True)
    return exe


def idle_figures(pid, seconds):
    """CPU (% of a core) and wake-ups a second of a process over seconds."""
    cpu0, wake0 = cpu_seconds(pid), wakeups(pid)
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - cpu0) / seconds, (wakeups(pid) - wake0) / seconds


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def unbacked_kib(pid):
    """The memory no file backs (Pss_Anon + Pss_Shmem of smaps_rollup: what the
    system pays for the process), with its parts, the PSS and the resident set."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            part = line.split()
            if len(part) >= 2 and part[0].endswith(":") and part[1].isdigit():
                fields[part[0][:-1]] = int(part[1])
    anon, shmem = fields.get("Pss_Anon", 0), fields.get("Pss_Shmem", 0)
    return {"unbacked": anon + shmem, "anon": anon, "shmem": shmem, "pss": fields.get("Pss", 0),
            "rss": fields.get("Rss", 0)}


def wakeups(pid):
    """Voluntary plus involuntary context switches of all the process's threads."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def read_stats(path):
    """The machine's counters a PC_STATS=FILE run wrote at its end."""
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "no counters written"
