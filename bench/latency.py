#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One byte after a quiet line, crosstap beside one peer, alternating: the
latency phase of compare.py on its own, quick enough to run before and after
a change in the same minute (a loaded host shifts both tools alike, so read
the pair, not the absolute figures).

  bench/latency.py [SAMPLES] [PEER,...]     (200, tio)

CROSSTAP_EXE names the build (default build/linked/crosstap); a second
executable in CROSSTAP_EXE_B is measured in the same round robin, so two
builds compare in one run."""
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import read_stats  # noqa: E402
import compare  # noqa: E402


def crosstap_session(work, exe, name, spare, line):
    os.environ["CROSSTAP_EXE"] = exe
    sub = os.path.join(work, name)
    os.mkdir(sub)
    ct = compare.Crosstap(sub)
    os.environ["PC_STATS"] = os.path.join(sub, "stats")  # the tmux server passes it on
    s = ct.start(spare, line)
    del os.environ["PC_STATS"]
    s.name = name
    s.stats = os.path.join(sub, "stats")
    return s


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    peers = (sys.argv[2] if len(sys.argv) > 2 else "tio").split(",")
    exes = [("crosstap", os.environ.get("CROSSTAP_EXE", os.path.join(HERE, "..", "build", "linked", "crosstap")))]
    if os.environ.get("CROSSTAP_EXE_B"):
        exes.append(("crosstap_b", os.environ["CROSSTAP_EXE_B"]))
    lines, spares, sessions = {}, [], []
    with tempfile.TemporaryDirectory() as work:
        try:
            for name, exe in exes:
                lines[name] = compare.Line()
                spares.append(compare.Line())
                sessions.append(crosstap_session(work, exe, name, spares[-1], lines[name]))
            for name in peers:
                lines[name] = compare.Line()
                sessions.append(compare.start_peer(name, compare.ONE_LINE_PEERS[name](lines[name].path), [lines[name]]))
            got = compare.sample_latency(sessions, lines, samples)
        finally:
            for s in sessions:
                s.end()
            for l in [*lines.values(), *spares]:
                l.close()
        stats = {s.name: read_stats(s.stats) for s in sessions if hasattr(s, "stats")}
    for name, v in got.items():
        print(f"{name:12} median {statistics.median(v):.3f} ms  99th {compare.pct(v, 0.99):.3f} ms  "
              f"min {min(v):.3f}  n {len(v)}")
    for name, text in stats.items():
        print(f"{name}: " + text.replace("\n", "; "))


if __name__ == "__main__":
    main()
