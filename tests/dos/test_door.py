"""The real-PC door's own programs in DOSBox: interrupt entries that find
another program's stack, and the interval timer against the BIOS ticks."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import dosbox  # noqa: E402


def run(program):
    with dosbox.DosBox([program], screen=False, serial=("disabled", "disabled"),
                       autoexec=[f"{program} > OUT.TXT", "exit"]) as box:
        assert box.wait_exit(60) == 0
        return box.file("OUT.TXT").decode("ascii").split("\r\n")


class ForeignStack(unittest.TestCase):
    def test_every_entry_runs_the_handler_on_the_program_segment(self):
        lines = run("STACK.COM")
        # Three entries raised from the foreign stack, nested, then one from
        # the handler's own stack inside the third.
        self.assertEqual(lines[0], "entries 4, from a foreign stack 3")
        for i in range(4):
            self.assertEqual(lines[1 + i], f"entry {i}: ss own, ds own, esp high 0, locals agree, "
                                           "interrupts off")


class Timer(unittest.TestCase):
    def test_delay_and_elapsed_against_the_ticks(self):
        lines = run("TIMER.COM")
        # One second is 18.2 ticks of 54.925 ms: begun on a tick, 18 pass.
        self.assertEqual(lines[0], "delay 1 s: 18 ticks")
        # Five whole periods since TMR_Start, less the reading offset of 67 us.
        prefix, value = lines[1].rsplit(": ", 1)
        self.assertEqual(prefix, "five ticks")
        us = int(value.split()[0])
        self.assertGreaterEqual(us, 5 * 54925 - 67)
        self.assertLess(us, 5 * 54925 - 67 + 200)


if __name__ == "__main__":
    unittest.main()
