// SPDX-License-Identifier: MIT
// The keyboard reader: one key code, extended keys as 256 plus their second byte.
#include "app/app.h"
#include "pc/pc.h"

int16_t KBD_GetKey() {
  if (!con_key_ready()) return 0;
  int first = con_key_read();
  if (first != 0 && first != 0xE0) return int16_t(first);
  return int16_t(256 + con_key_read());  // waits for the second byte
}
