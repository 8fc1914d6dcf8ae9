// SPDX-License-Identifier: MIT
// The machine's operations, as the program sees them.
//
// This header is the only door from the program (app/, setup/, com/, timer/) to
// the machine. It offers what a real-mode PC with its BIOS and DOS offered the
// program: I/O ports, the interrupt flag, the interrupt vector table, the BIOS
// data area, the console and keyboard, the text screen, and a few DOS services.
//
// Every call into the machine first brings in what the host has delivered,
// advances the devices to the present and, while interrupts are enabled, runs
// any interrupt handler that is due (pc_disable too, before it masks them).
// Between calls, a request that falls due while interrupts are enabled is
// delivered on its own within a short bound, on the program's own thread, as
// a PC's interrupt preempts the program wherever it is: the program sees one
// thread of control, and its handlers touch only ports and its own memory.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Low-level hardware -------------------------------------------------

uint8_t pc_inb(uint16_t port);               // read an I/O port byte (0xFF if unmapped)
void pc_outb(uint16_t port, uint8_t value);  // write an I/O port byte
void pc_disable();                           // CLI: mask maskable interrupts
void pc_enable();                            // STI: allow them (and deliver what is due)
int pc_interrupts_enabled();                 // the interrupt flag, as PUSHF would show it
uint16_t pc_bios_word(uint16_t offset);      // 16-bit word at 0040:offset

// ---- Interrupt vectors --------------------------------------------------
// A vector is a 32-bit segment:offset value. A plain function serves as an
// interrupt handler: the machine calls it with interrupts disabled and, when
// it returns, restores the interrupt flag it interrupted (an interrupt return).
using pc_handler = void (*)();
uint32_t pc_handler_vector(pc_handler handler);  // the far address the handler is known by
uint32_t pc_get_vector(uint8_t number);
void pc_set_vector(uint8_t number, uint32_t vector);

// ---- Console and keyboard -----------------------------------------------
// Formatted output goes to standard output until the program first clears
// the screen, and into the text screen as a teletype from then on. Each call
// is on the screen before the call returns.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formatted input of one optionally signed decimal number from standard input:
// blanks, tabs and line ends are skipped, an optional sign and the digits are
// taken, and the low 16 bits are stored. The character that stopped the number
// stays unread. When no digit follows nothing is stored and 0 is returned
// (end of input gives -1); otherwise 1.
int con_scan_word(uint16_t* word);

int con_key_ready();  // non-zero when a key byte is waiting (may wait briefly when idle)
int con_key_read();   // one key byte, without echo, waiting for it; extended keys give 0 or 0xE0 first

// ---- Text screen (rows and columns from 1) ------------------------------
void scr_window(int top, int left, int bottom, int right);  // screen coordinates
void scr_set_pos(int row, int col);                         // window coordinates
int scr_row();                                              // window coordinates
int scr_col();
void scr_write(const char* text);  // CR, LF, glyphs, wrap, scroll of the window alone
void scr_clear();                  // whole screen; position to the window's top-left

// ---- DOS services -------------------------------------------------------
struct dos_date { int16_t year, month, day; };
struct dos_time { int16_t hour, minute, second, hundredths; };
void dos_get_date(dos_date* date);  // local time
void dos_get_time(dos_time* time);  // local time

// Set a file's modification time to a count of seconds since 1970-01-01 UTC.
// Returns 1 on success, 0 on failure.
int dos_set_file_time(const char* path, uint32_t seconds);

// Replace length bytes at offset of the file at path, in place: opened for
// update, written, flushed to disk, closed; the file keeps its identity
// (links, owner, mode, extended attributes). Only where the file is being
// executed (the program runs from it, not from its copy in memory) is a
// patched copy written beside it and renamed over it instead. A file whose
// permission bits grant no write access counts as read-only. Returns 1 when
// the file now holds the new bytes; 0 when it could not be opened for update
// (left unchanged) or the write failed.
int dos_patch_file(const char* path, long offset, const void* data, size_t length);

[[noreturn]] void dos_exit(int status);  // restores the terminal and every host device

// ---- Program entry ------------------------------------------------------
// Provided by the program. The machine calls it once the wiring is up, with
// argument zero the full path of the program's own executable.
int program_main(int argc, char** argv);
