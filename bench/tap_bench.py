# SPDX-License-Identifier: MIT
"""The tap phase of bench/compare: crosstap between a program and its device
(PC_TAP=DEVICE) beside the same pair joined by socat and with nothing between.

The device is a pty pair made by socat; this process plays both the program
(on the tap's pty, on socat's pty, or on the device itself) and the device's
far end. Figures:

  latency  one byte written by the program after a quiet spell to its
           arrival at the device's far end, median and 99th percentile; the
           tap's and socat's added latency is theirs less the pair's own;
           the three are set up side by side and sampled in turn
  CPU      the joining process's CPU (all threads) with both directions at
           921600 baud's byte rate (92160 bytes a second each way, 1 ms
           chunks), crosstap beside `socat -x` (its dump to /dev/null) on the
           same link; nothing lost: every byte reached the other side"""
import os
import random
import select
import shutil
import statistics
import subprocess
import termios
import threading
import time
import tty



def _stop(session, proc, device):
    """Ends what a measurement started: the tap's session or socat, then the device."""
    if session:
        session.end()
    if proc:
        proc.terminate()
        proc.wait(10)
    device.close()

def _raw(fd, baud=None):
    tty.setraw(fd, termios.TCSANOW)
    if baud:
        a = termios.tcgetattr(fd)
        a[4] = a[5] = getattr(termios, f"B{baud}")
        termios.tcsetattr(fd, termios.TCSANOW, a)


def _open(path, baud=None):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    _raw(fd, baud)
    return fd


def _wait_path(path, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {path}")
        time.sleep(0.02)


def _drain(fd):
    while select.select([fd], [], [], 0.05)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except BlockingIOError:
            return


def _latencies(program, device, samples, drain=True):
    """Seconds from a byte written on program to its arrival on device."""
    out = []
    if drain:
        _drain(device)
    for _ in range(samples):
        time.sleep(random.uniform(0.02, 0.05))  # a quiet spell before each byte
        t0 = time.monotonic()
        os.write(program, b"\x55")
        if not select.select([device], [], [], 2.0)[0]:
            out.append(float("inf"))
            continue
        t1 = time.monotonic()
        os.read(device, 64)
        out.append(t1 - t0)
    return out


def _p99(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]


def _both_ways(a, b, seconds, rate=92160):
    """Both ends send rate bytes a second at once in 1 ms chunks and read what
    the other sent; returns (sent a, got at b, sent b, got at a)."""
    chunk = rate // 1000
    counts = [0, 0, 0, 0]
    stop = time.monotonic() + seconds

    def send(fd, slot):
        data = bytes(random.randrange(256) for _ in range(chunk))
        t = time.monotonic()
        while t < stop:
            try:
                counts[slot] += os.write(fd, data)
            except BlockingIOError:
                pass
            t += 0.001
            time.sleep(max(0.0, t - time.monotonic()))

    def recv(fd, slot):
        end = stop + 2.0
        while time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    counts[slot] += len(os.read(fd, 65536))
                except BlockingIOError:
                    pass

    threads = [threading.Thread(target=send, args=(a, 0)), threading.Thread(target=recv, args=(b, 1)),
               threading.Thread(target=send, args=(b, 2)), threading.Thread(target=recv, args=(a, 3))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts


class _Device:
    """A pty pair by socat: dev is what a program opens, peer its far end."""

    def __init__(self, work):
        self.dev, self.peer = os.path.join(work, "tapdev"), os.path.join(work, "tappeer")
        self.proc = subprocess.Popen(["socat", f"PTY,link={self.dev},raw,echo=0", f"PTY,link={self.peer},raw,echo=0"],
                                     stderr=subprocess.DEVNULL)
        _wait_path(self.dev)
        _wait_path(self.peer)
        self.fd = _open(self.peer)

    def close(self):
        os.close(self.fd)
        self.proc.terminate()
        self.proc.wait(10)


def _start_tap(ct, device, work, Session, wait_for, separator):
    run = os.path.join(work, "taprun")
    os.makedirs(run, mode=0o700, exist_ok=True)
    s = Session("crosstap", [ct.exe], env={"PC_TAP": device.dev, "XDG_RUNTIME_DIR": run})
    wait_for(lambda: any("press any key" in r for r in s.screen()), what="crosstap help text")
    s.tmux("send-keys", "-t", "m", "Space")
    wait_for(lambda: s.screen()[11].startswith(separator), what="crosstap separator")
    link = os.path.join(run, "crosstap", "tap")
    _wait_path(link)
    return s, link


def _start_socat(device, work, dump):
    link = os.path.join(work, "tapjoin")
    argv = ["socat"] + (["-x"] if dump else []) + [f"PTY,link={link},raw,echo=0", f"OPEN:{device.dev},raw,echo=0"]
    proc = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    _wait_path(link)
    time.sleep(0.2)
    return proc, link


def _join(name, ct, work, Session, wait_for, separator):
    """The device of its own and what joins the program to it: nothing,
    socat or the tap. Returns (device, tap session, socat, program's end)."""
    folder = os.path.join(work, "join-" + name)
    os.makedirs(folder)
    device = _Device(folder)
    session = proc = None
    if name == "none":
        link = device.dev
    elif name == "socat":
        proc, link = _start_socat(device, folder, dump=False)
    else:
        session, link = _start_tap(ct, device, folder, Session, wait_for, separator)
    return device, session, proc, _open(link)


def _interleaved_latencies(ct, work, samples, Session, wait_for, separator):
    """The three joins set up side by side and sampled a byte each in turn,
    in a new order every round: a busy moment of the host falls on all
    three alike instead of on whichever was being measured."""
    joins = {}
    try:
        for name in ("none", "socat", "crosstap"):
            joins[name] = _join(name, ct, work, Session, wait_for, separator)
        for device, _, _, program in joins.values():
            _drain(device.fd)
        lat = {name: [] for name in joins}
        for _ in range(samples):
            for name in random.sample(list(joins), len(joins)):
                device, _, _, program = joins[name]
                lat[name] += _latencies(program, device.fd, 1, drain=False)
        return lat
    finally:
        for device, session, proc, program in joins.values():
            os.close(program)
            _stop(session, proc, device)


def phase_tap(ct, seconds, samples, Session, wait_for, separator, cpu):
    """Latency through nothing, socat and the tap; CPU of socat -x and the tap
    with both directions at 921600."""
    work = os.path.join(os.path.dirname(ct.exe), "tapbench")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out = {}
    try:
        for name, lat in _interleaved_latencies(ct, work, samples, Session, wait_for, separator).items():
            out[name] = {"latency_ms": [v * 1000 for v in lat], "median_ms": statistics.median(lat) * 1000,
                         "p99_ms": _p99(lat) * 1000}
        for name in ("socat", "crosstap"):
            device = _Device(work)
            session = proc = None
            try:
                if name == "socat":
                    proc, link = _start_socat(device, work, dump=True)
                    pid = proc.pid
                else:
                    session, link = _start_tap(ct, device, work, Session, wait_for, separator)
                    pid = session.pid
                program = _open(link, 921600)
                time.sleep(0.2)
                before = cpu(pid)
                counts = _both_ways(program, device.fd, seconds)
                used = cpu(pid) - before
                out[name]["cpu"] = 100 * used / (seconds + 2.0)
                out[name]["lossless"] = counts[0] == counts[1] and counts[2] == counts[3]
                out[name]["moved"] = counts
                os.close(program)
            finally:
                _stop(session, proc, device)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def tap_rows(runs, collect, cell, med, fmt, verdict):
    if "tap" not in runs[0]:
        return []
    rows = []
    base = {k: med(collect(runs, "tap", "none", k)) for k in ("median_ms", "p99_ms")}

    def added(tool, key):
        return [v - base[key] for v in collect(runs, "tap", tool, key) if v is not None]

    for key, label in (("median_ms", "median"), ("p99_ms", "99th percentile")):
        ct, so = added("crosstap", key), added("socat", key)
        goal = "—"
        if key == "median_ms":
            goal = f"<= socat's: {verdict(bool(ct) and bool(so) and med(ct) <= med(so))}"
        rows.append(f"| tap: latency added, program to device, {label} ms | {cell(ct, '', 3)} | "
                    f"socat {cell(so, '', 3)} (the pair alone {fmt(base[key], '', 3)}) | "
                    f"{fmt(med(ct) / med(so) if ct and so and med(so) else None, '', 2)} | {goal} |")
    ct, so = collect(runs, "tap", "crosstap", "cpu"), collect(runs, "tap", "socat", "cpu")
    rows.append(f"| tap: both ways at 921600, CPU % | {cell(ct)} | socat -x {cell(so)} | "
                f"{fmt(med(ct) / med(so) if ct and so and med(so) else None, '', 2)} | "
                f"under socat's: {verdict(bool(ct) and bool(so) and med(ct) < med(so))} |")
    lossless = collect(runs, "tap", "crosstap", "lossless")
    rows.append(f"| tap: nothing lost both ways at 921600 | {sum(bool(v) for v in lossless)} of {len(lossless)} | "
                f"socat -x {sum(bool(v) for v in collect(runs, 'tap', 'socat', 'lossless'))} of "
                f"{len(collect(runs, 'tap', 'socat', 'lossless'))} | — | all: {verdict(all(lossless))} |")
    return rows
