"""Shared pieces of the benchmarks: process CPU and memory readings."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))

TICK = os.sysconf("SC_CLK_TCK")


def capture_env(work):
    """With BENCH_CAPTURE set (bench/run --capture), the monitor records a
    capture into work/bench.cap: the same figures with the capture on."""
    if not os.environ.get("BENCH_CAPTURE"):
        return {}
    return {"PC_CAPTURE": os.path.join(work, "bench.cap")}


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
