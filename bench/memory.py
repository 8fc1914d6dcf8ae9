#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where the memory no file backs goes: the monitor with both lines fed at
38400 baud, then, per mapping of /proc/PID/smaps, the anonymous and shared
memory pages it holds (Pss_Anon + Pss_Shmem: what the system pays for the
process, pages that can neither be shared nor dropped and read back).
picocom on one line beside it, for scale.
  MEMORY_SECONDS (5) of load; CROSSTAP_EXE names the build."""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import unbacked_kib  # noqa: E402
from compare import LEAD, Crosstap, Feeder, Line, ONE_LINE_PEERS, start_peer  # noqa: E402

SECONDS = float(os.environ.get("MEMORY_SECONDS", "5"))


def mappings(pid):
    """(name, anonymous KiB, shared memory KiB) of each mapping with either.
    Per mapping the kernel tells no Pss_Shmem: a memory file's mapping counts
    its PSS less its anonymous (copied on write) pages as shared memory."""
    out, name, anon, pss = [], None, 0, 0
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            field = line.split()
            if field[0] == "Pss:":
                pss = int(field[1])
            elif field[0] == "Anonymous:":
                anon = int(field[1])
            elif field[0] == "VmFlags:":
                shmem = pss - anon if name.startswith(("/memfd:", "/dev/shm/", "/SYSV")) else 0
                if anon or shmem:
                    out.append((name, anon, shmem))
            elif not field[0].endswith(":"):
                name = (" ".join(field[5:]) if len(field) > 5 else "[anonymous]") + " " + field[1]
    return out


def report(name, pid):
    total = unbacked_kib(pid)
    print(f"{name}: no file backs {total['unbacked']} KiB (anonymous {total['anon']}, shared memory "
          f"{total['shmem']}), PSS {total['pss']} KiB, resident {total['rss']} KiB")
    for where, anon, shmem in sorted(mappings(pid), key=lambda m: -(m[1] + m[2])):
        print(f"  {anon + shmem:6d} KiB  {where}" + (f" (shared memory {shmem})" if shmem else ""))


def main():
    work = tempfile.mkdtemp(prefix="crosstap-memory-")
    lines = [Line() for _ in range(3)]
    sessions = []
    try:
        ct = Crosstap(work).start(lines[0], lines[1])
        sessions.append(ct)
        sessions.append(start_peer("picocom", ONE_LINE_PEERS["picocom"](lines[2].path), [lines[2]]))
        start_at = time.monotonic() + LEAD
        feeders = [Feeder(lines[0].master, "bytes", start_at, SECONDS, "com1"),
                   Feeder(lines[1].master, "bytes", start_at, SECONDS, "com2"),
                   Feeder(lines[2].master, "bytes", start_at, SECONDS, "com2")]
        for f in feeders:
            f.total()
        time.sleep(0.5)
        for s in sessions:
            report(s.name, s.pid)
    finally:
        for s in sessions:
            s.end()
        for line in lines:
            line.close()


if __name__ == "__main__":
    main()
