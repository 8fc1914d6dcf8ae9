#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Both ports fed at 38400 baud at once: every byte must reach its window in
order. Reports the monitor's CPU use and peak memory beside a socat peer that
reads the same kind of stream from its own pty."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from common import capture_env, cpu_seconds, monitor_at_38400, peak_rss_kib, read_stats
from harness import Monitor, start_and_pass_help, wait_until

SECONDS = float(os.environ.get("FLOOD_SECONDS", "30"))
RATE = 3840  # bytes a second at 38400 baud, 8N1


def com1_byte(i):
    return i % 251


def com2_byte(i):
    return 33 + i % 89  # printable, no line ends


def feed(port, pattern, stop, counter):
    i = 0
    chunk = RATE // 40  # every 25 ms
    start = time.monotonic()
    while not stop.is_set():
        data = bytes(pattern(i + k) for k in range(chunk))
        port.write(data)
        i += chunk
        counter[0] = i
        next_at = start + i / RATE
        time.sleep(max(0.0, next_at - time.monotonic()))


def expected_com1(total):
    rows, cells = [], [f"{com1_byte(i):02X}" for i in range(total)]
    full = len(cells) // 40
    for r in range(full + 1):
        rows.append("".join(cells[r * 40:(r + 1) * 40]))
    if len(cells) % 40 == 0:
        rows = rows[:-1] + [""]  # the position moved to a fresh row
    return [r.ljust(80) for r in rows[-11:]]


def expected_com2(total):
    text = "".join(chr(com2_byte(i)) for i in range(total))
    rows = [text[r:r + 80] for r in range(0, len(text), 80)]
    if len(text) % 80 == 0:
        rows.append("")
    return [r.ljust(80) for r in rows[-13:]]


def all_on_screen(m, total1, total2, timeout):
    """True once the screen shows the last of total1 bytes on COM1 and of
    total2 on COM2, each in its window, in order."""
    want1, want2 = expected_com1(total1), expected_com2(total2)

    def settled():
        s = m.screen()
        return s[:11] == want1 and s[12:] == want2
    try:
        wait_until(settled, timeout=timeout, what="every byte on screen")
        return True
    except AssertionError:
        return False


def main():
    work = tempfile.mkdtemp(prefix="crosstap-flood-")
    exe = monitor_at_38400(work)
    peer_link = os.path.join(work, "peer")
    peer = subprocess.Popen(["socat", "-u", f"PTY,raw,echo=0,link={peer_link}", "OPEN:/dev/null"])
    stats = os.path.join(work, "stats")
    with Monitor(exe=exe, env={"PC_STATS": stats, **capture_env(work)}) as m:
        start_and_pass_help(m)
        pid = m.pid()
        wait_until(lambda: os.path.exists(peer_link), what="peer pty")
        import serial
        peer_port = serial.Serial(peer_link, 38400)
        ports = [m.port("COM1"), m.port("COM2"), peer_port]
        patterns = [com1_byte, com2_byte, com1_byte]
        stop = threading.Event()
        counters = [[0], [0], [0]]
        cpu0, peer0 = cpu_seconds(pid), cpu_seconds(peer.pid)
        threads = [threading.Thread(target=feed, args=(p, f, stop, c))
                   for p, f, c in zip(ports, patterns, counters)]
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads:
            t.join()
        total1, total2 = counters[0][0], counters[1][0]
        ok = all_on_screen(m, total1, total2, timeout=30)
        cpu = cpu_seconds(pid) - cpu0
        peer_cpu = cpu_seconds(peer.pid) - peer0
        rss = peak_rss_kib(pid)
        print(f"flood: COM1 {total1} bytes, COM2 {total2} bytes in {SECONDS:.0f} s at 38400 baud")
        print(f"flood: every byte in its window, in order: {'yes' if ok else 'NO'}")
        print(f"flood: monitor CPU {100 * cpu / SECONDS:.2f}% of a core, peak RSS {rss} KiB")
        print(f"flood: socat peer (one port, to /dev/null) CPU {100 * peer_cpu / SECONDS:.2f}%"
              f"; ratio per port {cpu / 2 / max(peer_cpu, 1e-3):.2f}")
        if not ok:
            print("\n".join(m.screen()))
        m.keys("Escape")
        m.exit_status()
    print(f"flood: {read_stats(stats)}")
    peer.terminate()
    cap = capture_env(work).get("PC_CAPTURE")
    if cap:
        got = {"COM1": 0, "COM2": 0}
        with open(cap) as f:
            for line in f:
                col = line.rstrip("\n").split("\t")
                if len(col) > 3 and col[2] == "rx":
                    got[col[1]] += len(col[3].split())
        whole = got["COM1"] == total1 and got["COM2"] == total2
        print(f"flood: capture {os.path.getsize(cap)} bytes, received bytes in it: COM1 {got['COM1']}, "
              f"COM2 {got['COM2']} ({'all' if whole else 'NOT all'})")
        ok = ok and whole
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
