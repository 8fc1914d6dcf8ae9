// SPDX-License-Identifier: MIT
#include "pc/host/title.h"
#include "pc/host/wires/loop_wire.h"

#include <gtest/gtest.h>

namespace {

// The rate on the line comes to 115200 * clock / divisor, so divisor 12 with the default clock of
// 1 is 9600.
pc::LineSettings line(uint16_t divisor, int data, pc::Parity parity, int stop, int clock = 1) {
  pc::LineSettings s;
  s.clock = uint8_t(clock);
  s.divisor = divisor;
  s.data_bits = data;
  s.parity = parity;
  s.stop_bits = stop;
  return s;
}

TEST(WindowTitle, PortParts) {
  struct Case {
    pc::LineSettings s;
    const char* want;
  } cases[] = {
      {line(12, 8, pc::Parity::Even, 1), "COM1 loop 9600 8E1"},
      {line(48, 8, pc::Parity::None, 1), "COM1 loop 2400 8N1"},
      {line(1, 7, pc::Parity::Odd, 2), "COM1 loop 115200 7O2"},
      {line(3, 5, pc::Parity::Mark, 2), "COM1 loop 38400 5M1.5"},  // two stop bits at 5 data bits are 1.5
      {line(3, 5, pc::Parity::Even, 2), "COM1 loop 38400 5E1.5"},
      {line(3, 5, pc::Parity::None, 1), "COM1 loop 38400 5N1"},
      {line(3, 6, pc::Parity::None, 2), "COM1 loop 38400 6N2"},
      {line(384, 6, pc::Parity::Space, 1), "COM1 loop 300 6S1"},
      {line(0, 8, pc::Parity::None, 1), "COM1 loop 2 8N1"},  // divisor 0 is 65536
      // A faster UART clock: the rate on the line, not the program's.
      {line(3, 8, pc::Parity::None, 1, 3), "COM1 loop 115200 8N1"},
      {line(6, 8, pc::Parity::None, 1, 3), "COM1 loop 57600 8N1"},
      {line(3, 8, pc::Parity::None, 1, 24), "COM1 loop 921600 8N1"},
      {line(12, 7, pc::Parity::Even, 1, 5), "COM1 loop 48000 7E1"},
  };
  for (const Case& c : cases) {
    pc::LoopWire w;
    w.set_line(c.s);
    EXPECT_EQ(pc::port_title(0, &w), c.want);
  }
}

TEST(WindowTitle, WholeTitleAndChanges) {
  pc::LoopWire w;
  // No rate is shown until the line has been set, and a null wire reads as none.
  EXPECT_EQ(pc::window_title(&w, nullptr), "crosstap  COM1 loop  COM2 none");
  uint32_t n = w.status_changes();
  w.set_line(line(12, 8, pc::Parity::None, 1));
  EXPECT_NE(w.status_changes(), n);
  n = w.status_changes();
  w.set_line(line(12, 8, pc::Parity::None, 1));  // the same again: nothing to show
  EXPECT_EQ(w.status_changes(), n);
  w.note_presence(false);
  // The port name comes from the position, not the wire: the same wire is now COM2. The settings
  // stay in the title while the line is gone.
  EXPECT_EQ(pc::window_title(nullptr, &w), "crosstap  COM1 none  COM2 loop gone 9600 8N1");
  w.note_presence(true);
  EXPECT_EQ(pc::port_title(1, &w), "COM2 loop 9600 8N1");
  // One step for going and one for coming back; building the titles in between adds nothing.
  EXPECT_EQ(w.status_changes(), n + 2);
}

TEST(WindowTitle, SendPort) {
  EXPECT_EQ(pc::keys_title(1, true), "keys \u2192 COM2");
  EXPECT_EQ(pc::keys_title(0, true), "keys \u2192 COM1");
  EXPECT_EQ(pc::keys_title(1, false), "keys -> COM2");  // no arrow outside UTF-8
  EXPECT_EQ(pc::keys_title(-1, true), "");               // not known before a key went out
}

}  // namespace
