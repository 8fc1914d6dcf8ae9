// SPDX-License-Identifier: MIT
// Terminal input bytes to PC keyboard bytes, as the BIOS keyboard read gave
// them: printable keys as their code page 437 byte, Enter 13, Control-Enter
// (Control-J) 10, Backspace 8, Control-Backspace 127, Tab 9, Esc 27, extended
// keys as two reads (0 or 0xE0, then the scan code).
//
// Principles of operation:
// - A pure state machine: bytes go in, key bytes come out; no descriptor, no
//   clock. The caller owns time: while pending() is true it waits at most
//   kEscapeWaitMs for more input and then calls expire(), which settles a
//   lone ESC as the Esc key and ESC ESC as Alt+Esc.
// - Escape sequences (CSI "ESC [ ... final", SS3 "ESC O x") are collected
//   whole and looked up; one that is not in the table is swallowed whole,
//   so no stray "[1;5X" ever reaches the program.
// - "ESC letter" is Alt+letter (0, the letter's scan code).
// - The xterm modifier forms ("ESC [1;5C", "ESC [15;2~", "ESC [1;3P") are
//   the PC's codes for the key held with Shift, Control or Alt; a modified
//   key the PC has no code for is swallowed.
// - The terminal's own erase character (its VERASE, DEL or BS) is the
//   Backspace key; the other of the two is what a terminal sends for
//   Control-Backspace, as the PC gives 127 for it.
// - UTF-8 sequences are decoded and mapped back to code page 437; characters
//   the PC cannot show are dropped rather than passed on as garbage bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pc {

class KeyDecoder {
 public:
  // How long an ESC waits for the rest of an escape sequence.
  static constexpr int kEscapeWaitMs = 40;

  // The key bytes this input byte completes (valid until the next call).
  std::span<const uint8_t> feed(uint8_t byte);
  // A terminal whose character set has one byte a character: the code page
  // 437 byte for each byte 0x80-0xFF (0: dropped), 128 entries that outlive
  // the decoder. Null (the default): bytes above 0x7F are UTF-8.
  void set_high_bytes(const uint8_t* table) { high_ = table; }
  // The terminal's erase character (VERASE): 0x08 or 0x7F is the Backspace
  // key and the other Control-Backspace; anything else (disabled, or an odd
  // choice) leaves DEL as Backspace, the usual convention.
  void set_erase(uint8_t erase) { erase_ = erase == 0x08 ? 0x08 : 0x7F; }
  // An escape sequence is begun and waits for more.
  bool pending() const { return state_ != State::Ground || utf8_need_ != 0; }
  // No more input came in time: settle what is pending.
  std::span<const uint8_t> expire();

 private:
  enum class State : uint8_t { Ground, Escape, EscEsc, Csi, Ss3 };
  void emit(uint8_t b) {
    if (out_len_ < sizeof out_) out_[out_len_++] = b;
  }
  void emit_ext(uint8_t prefix, uint8_t scan) { emit(prefix), emit(scan); }
  void ground(uint8_t byte);
  void escape(uint8_t byte);
  void esc_esc(uint8_t byte);
  void csi(uint8_t byte);
  void ss3(uint8_t byte);
  void utf8(uint8_t byte);
  void finish_csi(uint8_t final_byte);
  void reset_sequence();
  std::span<const uint8_t> out() const { return {out_, out_len_}; }

  State state_ = State::Ground;
  const uint8_t* high_ = nullptr;
  uint8_t erase_ = 0x7F;
  char params_[16];
  size_t params_len_ = 0;
  bool params_overflow_ = false;
  bool intermediates_ = false;
  char32_t utf8_cp_ = 0;
  int utf8_need_ = 0;
  uint8_t out_[8];
  size_t out_len_ = 0;
};

// The PC scan code of a letter key (A-Z, either case), or 0.
uint8_t letter_scan_code(uint8_t ascii);

}  // namespace pc
