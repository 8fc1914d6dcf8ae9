// SPDX-License-Identifier: MIT
// Interrupt entries that find another program's stack. The probe hooks a
// vector, then raises it from a stack in a segment of its own, with DS and
// ES there too and the upper half of ESP not zero, as code inside DOS, the
// BIOS or a resident program may leave them; from there the handler raises
// it again, twice, each time from the foreign stack, and once from its own.
// Each entry notes what the handler found. The handler's locals are reached
// both through SS (the stack) and through DS (a pointer): they agree only
// when the entry has put the handler on the program's segment.
//
// Then a real interrupt: with COM1 open, the probe waits for a byte from its
// peer (DOSBox drops what is sent before one connects), sends "R" and waits on
// the foreign stack, interrupts enabled, until the serial handler has been
// entered from there; then, back on its own stack, it takes five bytes.
//
// Last, deeper: six entries, each raised from a foreign stack inside the one
// before. The door has stacks for four; the fifth and sixth stay on the
// foreign stack, and the door's handler table and stack top are as before.
#include "com/com.h"
#include "pc/pc.h"
#include "realpc/door.h"

extern "C" {
extern uint32_t door_handlers[];
extern uint16_t door_isr_top;
}

namespace {

const uint8_t kVector = 0x61;
const int kEntries = 4;

struct Seen {
  uint16_t ss, ds;
  uint32_t espHigh;
  int localsAgree;
  int flagClear;
};
Seen seen[kEntries];
int depth;
int entries;
uint16_t foreignSegment;

__attribute__((noinline)) void PROBE_Fill(volatile uint16_t* p, uint16_t value) { *p = value; }

// Raises the vector with SS = DS = ES = segment, SP = sp and ESP's upper half set.
void PROBE_RaiseFrom(uint16_t segment, uint16_t sp) {
  asm volatile(
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "movl %%esp, %%ebx\n\t"
      "movw %%ss, %%cx\n\t"
      "movw %w0, %%ss\n\t"
      "movl %1, %%esp\n\t"
      "movw %w0, %%ds\n\t"
      "movw %w0, %%es\n\t"
      "int $0x61\n\t"
      "movw %%cx, %%ss\n\t"
      "movl %%ebx, %%esp\n\t"
      "popw %%es\n\t"
      "popw %%ds"
      :
      : "a"(segment), "d"(0xABCD0000u | sp)
      : "ebx", "ecx", "memory", "cc");
}

void PROBE_Handler() {
  int n = entries++;
  Seen& s = seen[n < kEntries ? n : kEntries - 1];
  uint32_t esp;
  asm volatile("movw %%ss, %0\n\tmovw %%ds, %1\n\tmovl %%esp, %2" : "=r"(s.ss), "=r"(s.ds), "=r"(esp));
  s.espHigh = esp >> 16;
  s.flagClear = pc_interrupts_enabled() ? 0 : 1;
  volatile uint16_t local = 0;
  PROBE_Fill(&local, uint16_t(0x5A00 + n));
  s.localsAgree = local == uint16_t(0x5A00 + n) ? 1 : 0;
  ++depth;
  if (depth < 3) PROBE_RaiseFrom(foreignSegment, uint16_t(0x7000 - depth * 0x1000));
  else if (depth == 3) asm volatile("int $0x61");  // from the door's own stack
  --depth;
}

const int kDeep = 6;
uint16_t deepSs[kDeep];
int deepEntries;

void PROBE_DeepHandler() {
  int n = deepEntries++;
  asm volatile("movw %%ss, %0" : "=r"(deepSs[n < kDeep ? n : kDeep - 1]));
  if (n + 1 < kDeep) PROBE_RaiseFrom(foreignSegment, uint16_t(0x7000 - (n + 1) * 0x1000));
}

void PROBE_Deep() {
  uint32_t handlers[8];
  uint16_t top = door_isr_top;
  uint32_t saved = pc_get_vector(kVector);
  pc_set_vector(kVector, pc_handler_vector(PROBE_DeepHandler));
  for (int i = 0; i < 8; ++i) handlers[i] = door_handlers[i];
  PROBE_RaiseFrom(foreignSegment, 0x7000);
  pc_set_vector(kVector, saved);
  bool intact = true;
  for (int i = 0; i < 8; ++i) intact = intact && handlers[i] == door_handlers[i];
  int own = 0, foreign = 0;
  for (int i = 0; i < deepEntries && i < kDeep; ++i) (deepSs[i] == door::own_segment() ? own : foreign)++;
  con_printf("deep: entries %d, own stack %d then foreign %d, handlers %s, stack top %s\n", deepEntries,
             own, foreign, intact ? "intact" : "overwritten", top == door_isr_top ? "back" : "moved");
  for (int i = 0; i < deepEntries && i < kDeep; ++i)
    if ((deepSs[i] == door::own_segment()) != (i < 4)) con_printf("deep: entry %d out of order\n", i);
}

// Waits with SS foreign (DS stays the program's) and interrupts enabled
// until an entry has found the foreign stack, or for about 2^28 turns.
void PROBE_WaitOnForeignStack(uint16_t segment) {
  asm volatile(
      "movw door_foreign_entries, %%dx\n\t"
      "movl %%esp, %%ebx\n\t"
      "movw %%ss, %%si\n\t"
      "movl $0x10000000, %%ecx\n\t"
      "cli\n\t"
      "movw %w0, %%ss\n\t"
      "movl $0x12346000, %%esp\n\t"
      "sti\n"
      "1:\n\t"
      "cmpw door_foreign_entries, %%dx\n\t"
      "jne 2f\n\t"
      "decl %%ecx\n\t"
      "jnz 1b\n"
      "2:\n\t"
      "cli\n\t"
      "movw %%si, %%ss\n\t"
      "movl %%ebx, %%esp\n\t"
      "sti"
      :
      : "a"(segment)
      : "ebx", "ecx", "edx", "esi", "memory", "cc");
}

void PROBE_SerialOnForeignStack() {
  if (COM_PortOpen(0, 64, 64, TX_QUEUED, nullptr) < 0 || COM_PortInit(0, 38400, 0, 8, 1) < 0) {
    con_printf("COM1: not there\n");
    return;
  }
  while (!COM_CharReady(0)) {
  }
  COM_GetChar(0);
  uint16_t before = door_foreign_entries;
  COM_PutChar('R', 0);
  PROBE_WaitOnForeignStack(foreignSegment);
  unsigned fromForeign = unsigned(door_foreign_entries - before);
  char got[6] = {};
  for (int i = 0; i < 5; ++i) {
    while (!COM_CharReady(0)) {
    }
    got[i] = char(COM_GetChar(0));
  }
  COM_PortClose(0);
  con_printf("serial: %s, entries from a foreign stack %s\n", got, fromForeign ? "yes" : "none");
}

}  // namespace

int program_main(int, char**) {
  uint16_t own = door::own_segment();
  foreignSegment = uint16_t(own + 0x1000);  // the next 64 KB, also given to a .COM
  uint32_t saved = pc_get_vector(kVector);
  pc_set_vector(kVector, pc_handler_vector(PROBE_Handler));
  PROBE_RaiseFrom(foreignSegment, 0x7000);
  pc_set_vector(kVector, saved);
  con_printf("entries %d, from a foreign stack %u\n", entries, unsigned(door_foreign_entries));
  for (int i = 0; i < kEntries && i < entries; ++i)
    con_printf("entry %d: ss %s, ds %s, esp high %lX, locals %s, interrupts %s\n", i,
               seen[i].ss == own ? "own" : "foreign", seen[i].ds == own ? "own" : "foreign",
               (unsigned long)seen[i].espHigh, seen[i].localsAgree ? "agree" : "differ",
               seen[i].flagClear ? "off" : "on");
  PROBE_SerialOnForeignStack();
  PROBE_Deep();
  return 0;
}
