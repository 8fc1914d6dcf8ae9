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

}  // namespace door

extern "C" {
extern uint16_t door_stack_top;        // SP as DOS gave it
extern uint16_t door_foreign_entries;  // interrupt entries that found a foreign stack
extern char __bss_end[];
}
