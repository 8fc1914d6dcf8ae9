// SPDX-License-Identifier: MIT
// A value as the host's lines show it (error lines, the capture's text
// column): control bytes written out (\n, \t, \x1b), so it stays one line
// of one column and cannot drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace pc {

inline std::string shown(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    else out += char(c);
  }
  return out;
}

}  // namespace pc
