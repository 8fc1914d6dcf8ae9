// SPDX-License-Identifier: MIT
// The door's answers to DOS, raised as DOS raises them, and its text screen.
//
// - The critical-error handler (INT 24h) for each set of actions DOS allows
//   (AH bits 3 fail, 4 retry, 5 ignore): the action in AL.
// - The Control-C handler (INT 23h) with none of the program's vectors hooked
//   and with one: how it returns (RETF leaves the flags on the stack, SP two
//   lower, and asks DOS to end the program when carry is set; RETF 2 and
//   IRET take them) and its carry, as DOS reads both.
// - The count of hooked vectors as a vector is set, set again and put back.
// - A break while the program's own file is patched (its first two bytes,
//   as they are) and after its stamp is set.
// - Last, the text screen: where a line written after the first clear lands
//   in memory, said through standard output itself, as the screen is then
//   the program's.
#include <stdio.h>

#include "pc/pc.h"
#include "realpc/door.h"

namespace {

const uint8_t kVector = 0x61;

void PROBE_Handler() {}

uint8_t PROBE_Critical(uint8_t allowed) {
  uint16_t ax = uint16_t(allowed << 8);
  asm volatile("int $0x24" : "+a"(ax) : : "memory", "cc");
  return uint8_t(ax);
}

// SP after the handler's return less SP before, and its carry; flags a RETF
// left are taken off again.
void PROBE_Break(int* spMoved, int* carry) {
  uint16_t before, after;
  uint8_t cf;
  asm volatile(
      "movw %%sp, %0\n\t"
      "stc\n\t"
      "int $0x23\n\t"
      "setc %2\n\t"
      "movw %%sp, %1\n\t"
      "cmpw %0, %1\n\t"
      "je 1f\n\t"
      "addw $2, %%sp\n"
      "1:"
      : "=&r"(before), "=&r"(after), "=&q"(cf)
      :
      : "memory", "cc");
  *spMoved = int(int16_t(after - before));
  *carry = cf;
}

void PROBE_ShowBreak(const char* when) {
  int moved, carry;
  PROBE_Break(&moved, &carry);
  con_printf("break, %s: %s, carry %d\n", when, moved == -2 ? "retf" : moved == 0 ? "retf 2" : "?",
             carry);
}

void PROBE_Screen() {
  uint8_t mode = door::peek8(0x40, 0x49);
  scr_clear();
  scr_write("mono?");
  const char* where = door::peek16(0xB000, 0) == 0x076D ? "B000"
                      : door::peek16(0xB800, 0) == 0x076D ? "B800"
                                                          : "nowhere";
  char line[40];
  int n = snprintf(line, sizeof line, "mode %u: text at %s\r\n", unsigned(mode), where);
  door::write_handle(1, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

}  // namespace

int program_main(int, char** argv) {
  const uint8_t kAllowed[] = {0x38, 0x30, 0x28, 0x18, 0x10, 0x08, 0x20, 0x00, 0x98};
  for (uint8_t allowed : kAllowed)
    con_printf("critical %02X: %u\n", unsigned(allowed), unsigned(PROBE_Critical(allowed)));
  PROBE_ShowBreak("nothing hooked");
  uint32_t saved = pc_get_vector(kVector);
  pc_set_vector(kVector, pc_handler_vector(PROBE_Handler));
  con_printf("hooked after setting: %u\n", unsigned(door_vectors_hooked));
  pc_set_vector(kVector, pc_handler_vector(PROBE_Handler));
  con_printf("hooked after setting again: %u\n", unsigned(door_vectors_hooked));
  PROBE_ShowBreak("a vector hooked");
  pc_set_vector(kVector, saved);
  con_printf("hooked after putting back: %u\n", unsigned(door_vectors_hooked));
  PROBE_ShowBreak("put back");
  con_printf("patched: %d\n", dos_patch_file(argv[0], 0, reinterpret_cast<const void*>(0x100), 2));
  PROBE_ShowBreak("the block written");
  con_printf("stamped: %d\n", dos_set_file_time(argv[0], 662713200));
  PROBE_ShowBreak("the stamp set");
  PROBE_Screen();
  return 0;
}
