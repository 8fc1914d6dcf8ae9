// SPDX-License-Identifier: MIT
// What the real-PC door's files share: DOS and BIOS calls, memory outside the
// program's segment, and the door's own state between its files.
//
// gcc -m16 code assumes DS = ES = SS = the program's segment; calls that load
// another segment (or get one back in ES) save and restore it around the
// call. Memory of other segments is reached through FS, which gcc never uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace door {

// The registers a DOS call takes and gives, and its carry flag (failure).
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  bool carry = false;
  bool zero = false;
};

inline void int21(Regs& r) {
  asm volatile("int $0x21\n\tsetc %4\n\tsetz %5"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=qm"(r.carry), "=qm"(r.zero)
               :
               : "memory", "cc", "esi", "edi");
}

// A BIOS call (INT N). BIOSes differ in what they keep: every general
// register, the upper halves too, BP and the data segments count as changed.
template <uint8_t N>
inline void bios(Regs& r) {
  uint32_t a = r.ax, b = r.bx, c = r.cx, d = r.dx;
  uint32_t flags;
  asm volatile("pushw %%ds\n\tpushw %%es\n\tpushl %%ebp\n\tint %5\n\t"
               "popl %%ebp\n\tpopw %%es\n\tpopw %%ds\n\tpushfl\n\tpopl %%esi"
               : "+a"(a), "+b"(b), "+c"(c), "+d"(d), "=S"(flags)
               : "i"(N)
               : "memory", "cc", "edi");
  r.ax = uint16_t(a), r.bx = uint16_t(b), r.cx = uint16_t(c), r.dx = uint16_t(d);
  r.carry = flags & 0x01;
  r.zero = flags & 0x40;
}

inline uint8_t peek8(uint16_t segment, uint16_t offset) {
  uint8_t v;
  asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0" : "=q"(v) : "r"(segment), "r"(uint32_t(offset)) : "memory");
  return v;
}

inline uint16_t peek16(uint16_t segment, uint16_t offset) {
  uint16_t v;
  asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%k2), %0" : "=r"(v) : "r"(segment), "r"(uint32_t(offset)) : "memory");
  return v;
}

inline void poke16(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%k1)" : : "r"(segment), "r"(uint32_t(offset)), "r"(value) : "memory");
}

inline uint16_t own_segment() {
  uint16_t cs;
  asm("movw %%cs, %0" : "=r"(cs));
  return cs;
}

// Raw output to a DOS handle (1 standard output), as it is: no line-end change.
void write_handle(uint16_t handle, const char* data, size_t length);
// Formatted text, cut to fit size with its terminating zero; the full length
// it would have had.
size_t format(char* out, size_t size, const char* fmt, __builtin_va_list args);

void heap_init(uint16_t start, uint16_t end);

// The console's break key, seen by the door itself (DOS hands it on as a
// byte read): ends the run while none of the program's vectors is hooked
// and no file is being patched, as DOS's break then does; else it is
// passed over.
void console_break();

}  // namespace door

extern "C" {
extern uint16_t door_stack_top;        // SP as DOS gave it
extern uint16_t door_foreign_entries;  // interrupt entries that found a foreign stack
extern uint16_t door_vectors_hooked;   // vectors now on one of the program's handlers
extern uint16_t door_break_held;       // a file's block and stamp are being written
extern char __bss_end[];
}
