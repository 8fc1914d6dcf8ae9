// SPDX-License-Identifier: MIT
// The terminal's window title: the wiring and what the UARTs are programmed
// to, e.g. "crosstap  COM1 /dev/ttyUSB0 9600 8E1  COM2 /dev/pts/5 2400 8N1".
//
// Principles of operation:
// - The wires keep what the title shows (the line last programmed, whether
//   the far end is there) and count every change (HostWire::note_line,
//   note_presence). The title wraps the screen display: at every frame it
//   compares the counts, and only when one moved does it build the text and
//   set the title, so an unchanged title costs two loads a frame.
// - Once the program has taken a key and written it to a UART, the title
//   ends with the port keys go out of ("keys → COM2", "keys -> COM2" where
//   the terminal's character set has no arrow); TAB moves it.
// - The terminal's own title is saved on the terminal's title stack before
//   the first change and put back on every way out (ScreenDisplay).
#pragma once

#include <cstdint>
#include <string>

#include "pc/board/host_link.h"
#include "pc/host/wires/host_wire.h"
#include "pc/video/terminal_renderer.h"

namespace pc {

// Data bits, parity and stop bits as the line has them: "8N1", "7E2"; at 5
// data bits the UART's two stop bits are one and a half: "5E1.5".
std::string line_frame(const LineSettings& s);
// One port's part: "COM1 /dev/pts/5 9600 8N1"; a port with no UART is "COM1 none".
std::string port_title(int index, const HostWire* wire);
std::string window_title(const HostWire* com1, const HostWire* com2);
// The send port's part: "keys → COM2" (utf8) or "keys -> COM2"; empty for -1.
// kKeysNowhere: "keys → nowhere" (a tap's ports send nothing).
inline constexpr int kKeysNowhere = -2;
std::string keys_title(int send_port, bool utf8);

class TitledDisplay final : public Display {
 public:
  // The wires may be null (no UART there); none is owned.
  TitledDisplay(ScreenDisplay& screen, const HostWire* com1, const HostWire* com2);

  // The terminal takes UTF-8 (the default): the send port's arrow is "→".
  void set_utf8(bool utf8) { utf8_ = utf8; }
  // A terminal that takes no window title (pc/host/terminal/terminfo.h) is
  // sent none: never set, never put back.
  void set_shown(bool shown) { enabled_ = shown; }
  // The ports watch a tap: keys typed go nowhere, and the title says so.
  void set_keys_nowhere(bool nowhere) { nowhere_ = nowhere; }

  void on_sync(uint64_t now_ns) override;
  void flush() override;
  // The title changes with the frames: none is drawn before the screen's next.
  uint64_t quiet_until_ns() const override { return screen_.quiet_until_ns(); }
  void woke(uint64_t now_ns) override { screen_.woke(now_ns); }

 private:
  void update();

  ScreenDisplay& screen_;
  const HostWire* wires_[2];
  uint32_t seen_[2] = {0, 0};
  bool shown_ = false;
  bool utf8_ = true;
  bool enabled_ = true;
  bool nowhere_ = false;
  int shown_port_ = -1;
  std::string shown_text_;
};

}  // namespace pc
