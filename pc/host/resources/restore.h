// SPDX-License-Identifier: MIT
// Host terminal devices the machine touches, and the one way out.
//
// Principles of operation:
// - Every terminal device the machine takes (the user's terminal, a serial
//   tty, the slave side of a pty it made) is registered with the settings it
//   had when taken. restore_terminals() puts each back as found.
// - Symbolic links the machine made (pty:PATH) are registered too, with what
//   they lead to, and removed at the end if they still lead there (a file put
//   in their place meanwhile is not ours to remove).
// - The registry is a fixed table (an entry is claimed, then written, then
//   published, and unpublished before it is reused), so restore_terminals()
//   and remove_links() are async-signal-safe (tcsetattr, readlink and unlink
//   only): a signal handler may run them. Terminals are taken on the
//   program's thread at the start and on the I/O thread when a device comes
//   back; links are changed on the program's thread only.
// - A terminal that cannot be put back, and any other host device problem
//   met on the way (note_host_problem), is told on standard error, one line
//   each, at the end of the way out: after the screen is given back, so the
//   line stays readable.
// - teardown() is the orderly way out shared by dos_exit, exit() and a return
//   from the program: it runs the hook (draw the last frame, stop the I/O
//   thread), then restores terminals and removes links. It runs once; later
//   calls do nothing.
#pragma once

#include <termios.h>

namespace pc {

// Saves fd's current settings (once per fd); name is what a failed restore
// calls it. False when fd is not a terminal or the table is full.
bool take_terminal(int fd, const char* name);
// The settings fd had when taken; null when it was never taken.
const termios* saved_terminal(int fd);
// Puts fd back as it was found and forgets it (a device closed early).
void release_terminal(int fd);
// Puts every taken terminal back as it was found; one that refuses is noted
// as a host problem. Async-signal-safe.
void restore_terminals();

// A line for standard error at the end of the run ("crosstap: " is put
// before it, the error's text and then the hint in brackets after it; a
// repeat of the same line is dropped). Async-signal-safe.
void note_host_problem(const char* what, const char* name, int error, const char* hint = nullptr);
// Writes the noted lines to standard error and forgets them.
// Async-signal-safe.
void report_host_problems();

// A symbolic link to remove on the way out, and where it leads. False when
// the table is full.
bool register_link(const char* path, const char* target);
// Removes one registered link now (if it still leads where it did) and forgets it.
void remove_link(const char* path);
// Removes every registered link. Async-signal-safe.
void remove_links();
// A folder of the run's own (the stable pty links' folder) and the lock file
// in it: removed after the links on every way out (the lock file first, the
// folder only if it is then empty). One is kept; false when one is already.
bool register_folder(const char* folder, const char* lock_file);

// Bytes to write to terminal fd on every way out, before its settings are
// put back (a window title to restore). text must live for the whole run;
// one farewell is kept, a later call replaces it.
void set_terminal_farewell(int fd, const char* text);

// What the orderly way out does before the terminals are restored.
void set_teardown_hook(void (*hook)());
// The orderly way out; once only.
void teardown();
// The part of it a signal handler may do: terminals and links only.
void emergency_teardown();

}  // namespace pc
