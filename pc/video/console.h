// SPDX-License-Identifier: MIT
// The console behind con_* and scr_* (pc/pc.h): the machine's one text screen,
// formatted output (standard output until the first clear, the screen after),
// formatted input of a number from standard input, and the keyboard.
//
// Standard input is read from file descriptor 0 into the console's own buffer
// (not through stdio), so that a wait for a reply can poll the descriptor and
// notice a termination request (SIGTERM, SIGHUP, SIGINT) within ~100 ms; the
// character that stops a number simply stays in that buffer for the next reply.
// A terminal on standard input that hangs up ends the program, as the SIGHUP
// that comes with it does; a true end of input only ends the replies.
//
// A termination request reads as a waiting Esc, except: before the program
// has written a port or set a vector it ends the run at once (nothing to
// undo), and during the wait for an extended key's second byte it ends the
// run without giving a byte (any byte would be sent).
#pragma once

#include <cstdio>

#include "pc/board/host_link.h"
#include "pc/chips/ring.h"
#include "pc/video/screen.h"

namespace pc {

// The text screen the scr_* calls and the console's teletype write to.
TextScreen& console_screen();

// The display to draw before the console waits for input (normally also the
// machine's display). Null detaches.
void console_attach(Display* display);

// The port keys go out of: 0 (COM1) or 1 (COM2), the UART whose THR the
// program wrote after it last took a key; -1 before that is known.
int console_send_port();

// Key bytes for runs without a host (tests): con_key_ready and con_key_read
// take from here when the machine has no HostLink.
ByteRing& console_test_keys();

// Test hooks: where replies are read from and console text goes before the
// first clear, and a return to the state at process start.
void console_set_input_fd(int fd);
void console_set_output(FILE* out);
void console_reset();

}  // namespace pc
