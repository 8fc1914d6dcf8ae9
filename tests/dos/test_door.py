# SPDX-License-Identifier: MIT
"""The real-PC door's own programs in DOSBox: interrupt entries that find
another program's stack, the interval timer against the BIOS ticks,
queued and paced sending through the driver, and the door's answers to DOS
and its text screen."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "e2e"))
import dosbox  # noqa: E402
from harness import Monitor  # noqa: E402


def run(program, machine="svga_s3"):
    with dosbox.DosBox([program], screen=False, serial=("disabled", "disabled"), machine=machine,
                       autoexec=[f"{program} > OUT.TXT", "exit"]) as box:
        assert box.wait_exit(60) == 0
        return box.file("OUT.TXT").decode("ascii").split("\r\n")


class ForeignStack(unittest.TestCase):
    def test_every_entry_runs_the_handler_on_the_program_segment(self):
        with dosbox.DosBox(["STACK.COM"], screen=False, serial=("nullmodem", "disabled"),
                           autoexec=["STACK.COM > OUT.TXT", "exit"]) as box:
            box.line(1).sendall(b"x")
            self.assertEqual(box.read_line(1, 1), b"R")  # now waiting on the foreign stack
            box.line(1).sendall(b"hello")
            self.assertEqual(box.wait_exit(60), 0)
            lines = box.file("OUT.TXT").decode("ascii").split("\r\n")
        # Three entries raised from the foreign stack, nested, then one from
        # the handler's own stack inside the third.
        self.assertEqual(lines[0], "entries 4, from a foreign stack 3")
        for i in range(4):
            self.assertEqual(lines[1 + i], f"entry {i}: ss own, ds own, esp high 0, locals agree, "
                                           "interrupts off")
        # A serial interrupt taken on the foreign stack, and every byte kept.
        self.assertEqual(lines[5], "serial: hello, entries from a foreign stack yes")
        # Six nested from foreign stacks: four on the door's, then none left.
        self.assertEqual(lines[6], "deep: entries 6, own stack 4 then foreign 2, handlers intact, "
                                   "stack top back")
        self.assertEqual(lines[7], "")


class Sending(unittest.TestCase):
    def test_queued_bytes_intact_and_paced_bytes_on_time(self):
        with dosbox.DosBox(["SEND.COM"], screen=False, autoexec=["SEND.COM > OUT.TXT", "exit"]) as box:
            box.line(1).sendall(b"x")
            box.line(2).sendall(b"x")
            queued = box.read_line(1, 5000, timeout=30)
            box.line(1).sendall(b"x")  # the program waits for it before it goes on
            paced, times = b"", []
            for _ in range(40):
                byte = box.read_line(2, 1, timeout=10)
                if not byte:
                    break
                paced += byte
                times.append(time.monotonic())
            box.line(2).sendall(b"x")
            self.assertEqual(box.wait_exit(30), 0)
            out = box.file("OUT.TXT").decode("ascii")
        self.assertEqual(queued, bytes((i * 7 + i // 256) & 0xFF for i in range(5000)))
        self.assertEqual(paced, bytes(ord("A") + i % 26 for i in range(40)))
        self.assertEqual(out, "sent 5000 queued, 40 paced\r\n")
        # Ten character times at 9600 baud before each byte: 12.5 ms. Only a
        # floor: a busy host may run DOSBox slower, never the pauses shorter
        # (DOSBox may hold a byte up to 12 ms, at either end of the span).
        self.assertGreater(times[-1] - times[0], 39 * 0.0125 - 0.024)


class AnswersToDos(unittest.TestCase):
    def test_critical_errors_breaks_and_hooked_vectors(self):
        lines = run("DOOR.COM")
        # Fail where DOS allows it, else ignore, else retry: never abort.
        for allowed, action in (("38", 3), ("30", 0), ("28", 3), ("18", 3), ("10", 1), ("08", 3),
                                ("20", 0), ("00", 1), ("98", 3)):
            self.assertIn(f"critical {allowed}: {action}", lines)
        # A break ends the run (RETF, carry set) only while nothing is hooked.
        self.assertEqual(lines[9:15], [
            "break, nothing hooked: retf, carry 1",
            "hooked after setting: 1",
            "hooked after setting again: 1",
            "break, a vector hooked: retf 2, carry 0",
            "hooked after putting back: 0",
            "break, put back: retf, carry 1"])
        # Nor while a file's block and stamp are being written.
        self.assertEqual(lines[15:19], [
            "patched: 1",
            "break, the block written: retf 2, carry 0",
            "stamped: 1",
            "break, the stamp set: retf, carry 1"])


class TextScreen(unittest.TestCase):
    CASES = [("colour", "svga_s3", "mode 3: text at B800"),
             ("monochrome", "hercules", "mode 7: text at B000")]

    def test_cases(self):
        for name, machine, line in self.CASES:
            with self.subTest(name):
                self.assertIn(line, run("DOOR.COM", machine))


def run_ours(program):
    """The same probe on our machine, in a terminal, its output on the screen."""
    with Monitor(exe=program) as m:
        m.exit_status(60)
        return [row.rstrip() for row in m.screen()]


class Timer(unittest.TestCase):
    def check(self, lines, machine):
        # One second is 18.2 ticks of 54.925 ms: begun on a tick, 18 pass.
        self.assertEqual(lines[0], "delay 1 s: 18 ticks", machine)
        # Five whole periods since TMR_Start, less the reading offset of 67 us,
        # read after the fifth tick and before the sixth (how soon after is
        # the host's business: a loaded host may take a while).
        prefix, value = lines[1].rsplit(": ", 1)
        self.assertEqual(prefix, "five ticks", machine)
        us = int(value.split()[0])
        self.assertGreaterEqual(us, 5 * 54925 - 67, machine)
        self.assertLess(us, 6 * 54925 - 67, machine)

    def test_delay_and_elapsed_against_the_ticks(self):
        self.check(run("TIMER.COM"), "DOSBox")

    def test_the_same_on_our_machine(self):
        self.check(run_ours(os.environ.get("CROSSTAP_TIMER_PROBE", "build/tests/timer_probe")), "ours")


if __name__ == "__main__":
    unittest.main()
