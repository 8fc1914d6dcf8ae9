// Any byte string through the terminal key decoder, with the Esc wait
// running out at points the input chooses: no crash, every output a valid
// PC key, and plain printable text passes through whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pc/host/terminal/key_decoder.h"

namespace {

bool extended_scan(uint8_t scan) {
  if (scan >= 59 && scan <= 68) return true;    // F1-F10
  if (scan == 133 || scan == 134) return true;  // F11, F12
  if (scan >= 120 && scan <= 131) return true;  // Alt+digit, Alt+- and Alt+=
  switch (scan) {
    case 3: case 15: case 24: case 26: case 27: case 39: case 40: case 41: case 43:
    case 51: case 52: case 53: return true;       // Ctrl+@, Shift+Tab, Alt+punctuation
    default: break;
  }
  return (scan >= 16 && scan <= 25) || (scan >= 30 && scan <= 38) || (scan >= 44 && scan <= 50);  // Alt+letter
}

bool grey_scan(uint8_t scan) {
  switch (scan) {
    case 71: case 72: case 73: case 75: case 77: case 79: case 80: case 81: case 82: case 83: return true;
    default: return false;
  }
}

// One call's output: whole keys only. 0 and 0xE0 start a two-byte key; a
// lone 0xE0 is the code page 437 letter alpha.
void check_keys(std::span<const uint8_t> out) {
  if (out.size() > 3) abort();  // more than one input byte can ever complete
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
