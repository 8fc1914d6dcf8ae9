// SPDX-License-Identifier: MIT
// The program's hardware operations: thin doors into the current machine.
// With no machine (never in a real run) ports float high and nothing happens.
#include "pc/board/machine.h"
#include "pc/pc.h"

using pc::Machine;

void pc_disable() {
  if (Machine* m = Machine::current()) m->disable_interrupts();
}

int pc_interrupts_enabled() {
  Machine* m = Machine::current();
  return m ? m->interrupts_enabled() : 1;
}

uint16_t pc_bios_word(uint16_t offset) {
  Machine* m = Machine::current();
  return m ? m->bios_word(offset) : 0;
}

uint32_t pc_handler_vector(pc_handler handler) {
  Machine* m = Machine::current();
  return m ? m->handler_vector(handler) : 0;
}

uint32_t pc_get_vector(uint8_t number) {
  Machine* m = Machine::current();
  return m ? m->get_vector(number) : 0;
}

void pc_set_vector(uint8_t number, uint32_t vector) {
  if (Machine* m = Machine::current()) m->set_vector(number, vector);
}
