// SPDX-License-Identifier: MIT
// Any byte string through the terminal key decoder, with the Esc wait
// running out at points the input chooses: no crash, every output a valid
// PC key, and plain printable text passes through whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pc/host/terminal/key_decoder.h"

namespace {

bool extended_scan(uint8_t scan) {
  if (scan >= 59 && scan <= 68) return true;    // F1-F10
  if (scan == 133 || scan == 134) return true;  // F11, F12
  if (scan >= 120 && scan <= 131) return true;  // Alt+digit, Alt+- and Alt+=
  if (scan >= 84 && scan <= 113) return true;   // Shift-, Control-, Alt-F1..F10
  if (scan >= 135 && scan <= 140) return true;  // modified F11, F12
  switch (scan) {
    case 3: case 15: case 24: case 26: case 27: case 39: case 40: case 41: case 43:
    case 51: case 52: case 53: return true;       // Ctrl+@, Shift+Tab, Alt+punctuation
    case 1: case 14: case 28: case 165: return true;  // Alt+Esc, Alt+Backspace, Alt+Enter, Alt+Tab
    case 151: case 152: case 153: case 155: case 157: case 159: case 160: case 161: case 162:
    case 163: return true;                        // Alt with a cursor key
    default: break;
  }
  return (scan >= 16 && scan <= 25) || (scan >= 30 && scan <= 38) || (scan >= 44 && scan <= 50);  // Alt+letter
}

bool grey_scan(uint8_t scan) {
  switch (scan) {
    case 71: case 72: case 73: case 75: case 77: case 79: case 80: case 81: case 82: case 83: return true;
    case 115: case 116: case 117: case 118: case 119: case 132: case 141: case 145: case 146:
    case 147: return true;  // Control with a cursor key
    default: return false;
  }
}

// One call's output: whole keys only. 0 and 0xE0 start a two-byte key; a
// lone 0xE0 is the code page 437 letter alpha.
void check_keys(std::span<const uint8_t> out) {
  if (out.size() > 4) abort();  // at most Esc, Esc and a key after ESC ESC: more than one input byte can complete
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 0) {
      if (i + 1 >= out.size() || !extended_scan(out[i + 1])) abort();
      ++i;
    } else if (out[i] == 0xE0 && i + 1 < out.size()) {
      if (!grey_scan(out[i + 1])) abort();
      ++i;
    }
  }
}

// A modified key drawn from two input bytes: one of the xterm forms, with
// any modifier number (the PC has codes for some).
std::string modified_key(uint8_t key, uint8_t mod) {
  static const char* const kForms[] = {"[1;%dA", "[1;%dD", "[1;%dH", "[1;%dP", "[1;%dS",
                                       "[2;%d~", "[6;%d~", "[15;%d~", "[24;%d~", "O%dQ"};
  char buf[16];
  snprintf(buf, sizeof buf, kForms[key % 10], mod % 20);
  return std::string("\x1b") + buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pc::KeyDecoder decoder;
  if (size > 0) decoder.set_erase(data[0]);  // the terminal's erase character, whatever it is
  for (size_t i = 0; i < size; ++i) {
    check_keys(decoder.feed(data[i]));
    if ((data[i] & 0x0F) == 0x0F) check_keys(decoder.expire());  // the wait ran out here
  }
  check_keys(decoder.expire());
  if (decoder.pending()) abort();

  // The input as modified keys: each one at most one whole PC key.
  pc::KeyDecoder keys;
  for (size_t i = 0; i + 1 < size; i += 2) {
    std::vector<uint8_t> out;
    for (char c : modified_key(data[i], data[i + 1]))
      for (uint8_t k : keys.feed(uint8_t(c))) out.push_back(k);
    if (keys.pending() || (out.size() != 0 && out.size() != 2)) abort();
    check_keys(out);
  }

  // The same input as plain printable text: every byte comes out as it went in.
  pc::KeyDecoder plain;
  std::vector<uint8_t> in, out;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = uint8_t(0x20 + data[i] % 95);
    in.push_back(b);
    for (uint8_t k : plain.feed(b)) out.push_back(k);
  }
  for (uint8_t k : plain.expire()) out.push_back(k);
  if (in != out) abort();
  return 0;
}
