// SPDX-License-Identifier: MIT
// Signals, as the machine meets them.
//
// - SIGTERM, SIGHUP, SIGINT: the first asks for termination (the program then
//   ends the way it always ends: the console reads the request as Esc). A
//   second one means the program did not end: the terminals are restored, the
//   links removed and the process exits at once with 128 + the signal number.
// - SIGWINCH: the display redraws at its next frame.
// - SIGPIPE: ignored (a peer that went away is an error on the write).
// - kInterruptSignal (SIGURG, ignored by default, so a late one is harmless):
//   the host I/O thread's nudge to the program's thread that an interrupt is
//   due; the handler enters the current machine (Machine::on_signal).
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: the terminals are restored and
//   the links removed, then the signal takes its former course (a sanitizer's
//   report, or the default action).
// - Every other signal whose default action ends the process (SIGQUIT,
//   SIGUSR1, SIGALRM, SIGXCPU, the real-time signals, ...): the same, then
//   the default action (a core dump included) by raising it again.
// - SIGTSTP, SIGTTIN, SIGTTOU: the user's terminal is given back (its
//   settings as found, the cursor shown on the line below the picture, no
//   frames drawn), then the process stops as the signal would stop it.
//   Continued in the foreground it takes the terminal again (SIGCONT too)
//   and redraws the whole screen; continued in the background (bg) it stops
//   again at once (SIGTTOU), so that one fg brings it back.
// - SIGCONT after a stop no handler saw (SIGSTOP): in the foreground the
//   keyboard mode is put on the terminal again, whatever changed it while
//   the process was stopped, and the whole screen is redrawn.
// Wherever the picture was drawn, a way out by signal leaves the cursor
// shown below it.
// Every handler does only async-signal-safe work.
#pragma once

#include <signal.h>
#include <termios.h>

namespace pc {

inline constexpr int kInterruptSignal = SIGURG;

class HostIo;
class ScreenDisplay;

void install_signal_handlers();
// The interrupt signal's handler (a separate step: tests install it alone).
void install_interrupt_handler();
// Where the handlers send their news; null detaches. A termination request
// that came before a host was set is passed on when it is set.
void set_signal_host(HostIo* host);
void set_signal_display(ScreenDisplay* display);
// The user's terminal, given back on a stop and taken again on continuing.
void set_signal_terminal(int fd);
// The keyboard mode put on the user's terminal (the first one is kept), put
// on again by SIGCONT in the foreground.
void set_signal_keyboard_mode(const termios& mode);

}  // namespace pc
