// SPDX-License-Identifier: MIT
// Wrapping a message to the terminal's width at word breaks.
#include "pc/video/wrap.h"

namespace pc {

size_t first_line(std::string_view text, int width) {
  size_t w = width > 0 ? size_t(width) : 1;
  if (text.size() <= w) return text.size();
  size_t blank = text.rfind(' ', w);  // a blank at w itself ends a full line
  if (blank == std::string_view::npos) return w;
  while (blank > 0 && text[blank - 1] == ' ') --blank;  // no blanks left hanging at the end
  return blank == 0 ? w : blank;
}

std::string_view next_line(std::string_view text, size_t n) {
  text.remove_prefix(n);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

}  // namespace pc
