#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where crosstap's time goes under load: the built monitor on two lines (or
one: PROFILE_LINES=1) paced at 38400 baud, byte by byte (PROFILE_MODE=chunks
for 96-byte chunks), recorded with perf for PROFILE_SECONDS (10). Prints the
report's top entries by self time and by caller; the data stays in
PROFILE_DATA (perf.data in a temporary folder otherwise, removed).

    bench/profile.py        after tools/deps bench and a build"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from compare import Crosstap, Feeder, LEAD, Line

SECONDS = float(os.environ.get("PROFILE_SECONDS", "10"))
LINES = int(os.environ.get("PROFILE_LINES", "2"))
MODE = os.environ.get("PROFILE_MODE", "bytes")


def main():
    work = tempfile.mkdtemp(prefix="crosstap-profile-")
    data = os.environ.get("PROFILE_DATA") or os.path.join(work, "perf.data")
    lines = [Line(), Line()]
    session = None
    try:
        ct = Crosstap(work)
        session = ct.start(lines[0], lines[1])
        start_at = time.monotonic() + LEAD
        feeders = [Feeder(lines[i].master, MODE, start_at, SECONDS + 2, ["com1", "com2"][i])
                   for i in range(2)[-LINES:]]
        time.sleep(max(0.0, start_at + 0.5 - time.monotonic()))
        subprocess.run(["perf", "record", "-q", "-g", "-F", "4999", "-o", data, "-p", str(session.pid),
                        "--", "sleep", str(SECONDS)], check=True)
        for f in feeders:
            f.total()
        for args in (["--no-children", "--sort", "dso,sym"], ["--children", "--sort", "sym"]):
            out = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", "--percent-limit", "1",
                                  *args], capture_output=True, text=True).stdout
            print("\n".join(l for l in out.splitlines() if l and not l.startswith("#")))
            print()
    finally:
        if session:
            session.end()
        for l in lines:
            l.close()
        if not os.environ.get("PROFILE_DATA"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
