#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A long run: both ports fed at 38400 baud for SOAK_SECONDS (10 minutes by
default), a key typed now and then. Nothing may be lost: the screen must end
showing exactly the tail of what each peer sent (a lost byte shifts the
pattern and the row layout), and every typed key must come out of COM2.
Reports CPU per minute and peak RSS at minute 1 and at the end; the two peaks
are to stay within 5 % of each other. Not part of bench/run (too long)."""
import os
import shutil
import string
import sys
import tempfile
import threading
import time

from common import cpu_seconds, monitor_at_38400, peak_rss_kib
from flood import RATE, all_on_screen, com1_byte, com2_byte, feed
from harness import Monitor, start_and_pass_help

SECONDS = float(os.environ.get("SOAK_SECONDS", "600"))
KEY_EVERY = 7.0  # seconds between typed keys
MINUTE = 60.0


def main():
    work = tempfile.mkdtemp(prefix="crosstap-soak-")
    exe = monitor_at_38400(work)
    ok = True
    with Monitor(exe=exe) as m:
        start_and_pass_help(m)
        pid = m.pid()
        ports = [m.port("COM1"), m.port("COM2")]
        stop = threading.Event()
        counters = [[0], [0]]
        threads = [threading.Thread(target=feed, args=(p, f, stop, c))
                   for p, f, c in zip(ports, (com1_byte, com2_byte), counters)]
        typed, heard = "", bytearray()

        def listen():  # what the keys sent out of COM2
            while not stop.is_set():
                heard.extend(ports[1].read(64))
        threads.append(threading.Thread(target=listen))
        start = time.monotonic()
        cpu_marks, rss_marks = [cpu_seconds(pid)], []
        for t in threads:
            t.start()
        next_key, next_minute = start + KEY_EVERY, start + MINUTE
        while time.monotonic() - start < SECONDS:
            now = time.monotonic()
            if now >= next_key:
                key = string.ascii_lowercase[len(typed) % 26]
                m.literal(key)
                typed += key
                next_key += KEY_EVERY
            if now >= next_minute:
                cpu_marks.append(cpu_seconds(pid))
                rss_marks.append(peak_rss_kib(pid))
                next_minute += MINUTE
            time.sleep(0.05)
        elapsed = time.monotonic() - start
        stop.set()
        for t in threads:
            t.join()
        cpu_marks.append(cpu_seconds(pid))
        rss_marks.append(peak_rss_kib(pid))
        total1, total2 = counters[0][0], counters[1][0]
        screen_ok = all_on_screen(m, total1, total2, timeout=60)
        heard.extend(m.read_port("COM2", len(typed) - len(heard), timeout=5) if len(heard) < len(typed) else b"")
        keys_ok = heard.decode("latin-1") == typed
        ok = screen_ok and keys_ok
        per_minute = [100 * (b - a) / MINUTE for a, b in zip(cpu_marks, cpu_marks[1:])]
        print(f"soak: {elapsed:.0f} s at 38400 baud: COM1 {total1} bytes, COM2 {total2} bytes "
              f"(line rate {RATE} bytes/s each), {len(typed)} keys typed")
        print(f"soak: every byte in its window, in order: {'yes' if screen_ok else 'NO'}")
        print(f"soak: every typed key out of COM2, in order: {'yes' if keys_ok else 'NO'}"
              f" ({len(heard)} of {len(typed)})")
        print("soak: monitor CPU per minute (% of a core): " + " ".join(f"{c:.2f}" for c in per_minute))
        first, last = rss_marks[0], rss_marks[-1]
        growth = 100 * (last - first) / max(first, 1)
        print(f"soak: peak RSS at minute 1 {first} KiB, at the end {last} KiB ({growth:+.1f} %, "
              f"{'within' if abs(growth) <= 5 else 'OUTSIDE'} 5 %)")
        if not screen_ok:
            print("\n".join(m.screen()))
        m.keys("Escape")
        m.exit_status()
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
