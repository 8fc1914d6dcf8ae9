// SPDX-License-Identifier: MIT
// The picture the screen driver draws and the renderer tests expect.
#pragma once

#include <string>

#include "pc/pc.h"

// Every byte but 0 and the two that move the position; a separator; a small window scrolled.
inline void draw_pattern() {
  scr_clear();
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != 10 && b != 13) all += char(b);
  scr_write(all.c_str());
  scr_set_pos(12, 1);
  scr_write(std::string(79, '\xC4').c_str());
  scr_window(20, 11, 22, 30);
  scr_write("one\ntwo\nthree\nfour\nfive \x01\x02");
}

