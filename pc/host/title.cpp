// SPDX-License-Identifier: MIT
// The window title: built from the wires' state when it changes, set at a frame.
#include "pc/host/title.h"

#include <cmath>
#include <cstdio>

#include "pc/host/resources/restore.h"
#include "pc/video/console.h"

namespace pc {

namespace {

char parity_letter(Parity p) {
  switch (p) {
    case Parity::None: return 'N';
    case Parity::Odd: return 'O';
    case Parity::Even: return 'E';
    case Parity::Mark: return 'M';
    case Parity::Space: return 'S';
  }
  return '?';
}

}  // namespace

std::string line_frame(const LineSettings& s) {
  std::string f = std::to_string(s.data_bits) + parity_letter(s.parity);
  return f + (s.stop_bits == 1 ? "1" : s.data_bits == 5 ? "1.5" : "2");
}

std::string port_title(int index, const HostWire* wire) {
  std::string t = "COM" + std::to_string(index + 1) + " ";
  if (!wire) return t + "none";
  t += wire->describe();
  if (!wire->present()) t += " gone";
  if (wire->programmed_known()) {
    const LineSettings& s = wire->programmed();
    t += " " + std::to_string(std::lround(s.baud())) + " " + line_frame(s);
  }
  return t;
}

std::string window_title(const HostWire* com1, const HostWire* com2) {
  return "crosstap  " + port_title(0, com1) + "  " + port_title(1, com2);
}

std::string keys_title(int send_port, bool utf8) {
  std::string keys = utf8 ? "keys \u2192 " : "keys -> ";
  if (send_port == kKeysNowhere) return keys + "nowhere";
  if (send_port < 0) return {};
  return keys + "COM" + char('1' + send_port);
}

TitledDisplay::TitledDisplay(ScreenDisplay& screen, const HostWire* com1, const HostWire* com2)
    : screen_(screen), wires_{com1, com2} {}

void TitledDisplay::on_sync(uint64_t now_ns) {
  // The title is brought up to date before the screen handles the same frame; flush keeps this
  // order too.
  update();
  screen_.on_sync(now_ns);
}

void TitledDisplay::flush() {
  update();
  screen_.flush();
}

void TitledDisplay::update() {
  if (!enabled_) return;
  bool moved = !shown_;
  for (int i = 0; i < 2; ++i) {
    uint32_t n = wires_[i] ? wires_[i]->status_changes() : 0;
    if (n != seen_[i]) seen_[i] = n, moved = true;
  }
  int port = nowhere_ ? kKeysNowhere : console_send_port();
  if (port != shown_port_) shown_port_ = port, moved = true;
  if (!moved) return;
  shown_ = true;
  std::string text = window_title(wires_[0], wires_[1]);
  if (port >= 0 || port == kKeysNowhere) text += "  " + keys_title(port, utf8_);
  if (text == shown_text_) return;
  shown_text_ = std::move(text);
  set_terminal_farewell(screen_.fd(), screen_.title_restore().c_str());
  screen_.show_title(shown_text_);
}

}  // namespace pc
