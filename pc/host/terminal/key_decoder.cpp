// SPDX-License-Identifier: MIT
// Turning what the terminal sends for a key into the bytes a PC keyboard read
// gives.
#include "pc/host/terminal/key_decoder.h"

#include "pc/video/cp437.h"

namespace pc {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kExt = 0x00;   // function keys and Alt combinations
constexpr uint8_t kGrey = 0xE0;  // the enhanced keyboard's grey cursor block

// PC scan codes.
enum : uint8_t {
  kUp = 72, kDown = 80, kLeft = 75, kRight = 77, kHome = 71, kEnd = 79,
  kPgUp = 73, kPgDn = 81, kIns = 82, kDel = 83, kF1 = 59, kF11 = 133, kF12 = 134,
  kShiftTab = 15, kAltLeftBracket = 26, kAltO = 24,
  kAltEsc = 1, kAltBackspace = 14, kAltEnter = 28, kAltTab = 165,
};

// The xterm modifier parameter less one: a bit for each key held.
enum : int { kModShift = 1, kModAlt = 2, kModCtrl = 4, kModMeta = 8 };

// The PC's codes for a key held with Shift, Control or Alt (the enhanced
// keyboard's table). Shift with a cursor key gives the plain key's code;
// Alt gives 0 and its code, Control the plain key's first byte and its code.
struct ModifiedKey {
  uint8_t plain, shift, ctrl, alt;
};
constexpr ModifiedKey kModified[] = {
    {kF1 + 0, 84, 94, 104},  {kF1 + 1, 85, 95, 105},  {kF1 + 2, 86, 96, 106},  {kF1 + 3, 87, 97, 107},
    {kF1 + 4, 88, 98, 108},  {kF1 + 5, 89, 99, 109},  {kF1 + 6, 90, 100, 110}, {kF1 + 7, 91, 101, 111},
    {kF1 + 8, 92, 102, 112}, {kF1 + 9, 93, 103, 113}, {kF11, 135, 137, 139},   {kF12, 136, 138, 140},
    {kHome, kHome, 119, 151}, {kUp, kUp, 141, 152},     {kPgUp, kPgUp, 132, 153}, {kLeft, kLeft, 115, 155},
    {kRight, kRight, 116, 157}, {kEnd, kEnd, 117, 159}, {kDown, kDown, 145, 160}, {kPgDn, kPgDn, 118, 161},
    {kIns, kIns, 146, 162},   {kDel, kDel, 147, 163},
};

// The key PREFIX SCAN held with the modifier parameter MOD (2 to 8): false
// where the PC has no code for it (Meta, or a number out of range). Alt wins
// over Control and Control over Shift, as the BIOS keyboard handler decides.
bool modified_key(int mod, uint8_t& prefix, uint8_t& scan) {
  if (mod < 2 || mod > 8) return false;
  int held = mod - 1;
  for (const ModifiedKey& k : kModified) {
    if (k.plain != scan) continue;
    if (held & kModAlt) return prefix = kExt, scan = k.alt, true;
    if (held & kModCtrl) return scan = k.ctrl, true;
    return scan = k.shift, true;
  }
  return false;
}

// The byte of code page 437 that shows a Unicode character, if any.
bool cp437_from_unicode(char32_t cp, uint8_t& out) {
  for (int b = 1; b < 256; ++b) {
    char32_t u = cp437_to_unicode(uint8_t(b));
    if (u == cp && u >= 0x80) {
      out = uint8_t(b);
      return true;
    }
  }
  return false;
}

// "ESC [ n ~" keys.
bool tilde_key(int n, uint8_t& prefix, uint8_t& scan) {
  static constexpr struct { int n; uint8_t prefix, scan; } kTable[] = {
      {1, kGrey, kHome}, {2, kGrey, kIns},  {3, kGrey, kDel},   {4, kGrey, kEnd},
      {5, kGrey, kPgUp}, {6, kGrey, kPgDn}, {7, kGrey, kHome},  {8, kGrey, kEnd},
      {11, kExt, kF1},   {12, kExt, kF1 + 1}, {13, kExt, kF1 + 2}, {14, kExt, kF1 + 3},
      {15, kExt, kF1 + 4}, {17, kExt, kF1 + 5}, {18, kExt, kF1 + 6}, {19, kExt, kF1 + 7},
      {20, kExt, kF1 + 8}, {21, kExt, kF1 + 9}, {23, kExt, kF11}, {24, kExt, kF12},
  };
  for (const auto& k : kTable)
    if (k.n == n) return prefix = k.prefix, scan = k.scan, true;
  return false;
}

// Final letters shared by "ESC [ x" and "ESC O x": cursor keys, Home, End.
bool cursor_key(uint8_t final_byte, uint8_t& scan) {
  switch (final_byte) {
    case 'A': scan = kUp; return true;
    case 'B': scan = kDown; return true;
    case 'C': scan = kRight; return true;
    case 'D': scan = kLeft; return true;
    case 'H': scan = kHome; return true;
    case 'F': scan = kEnd; return true;
    default: return false;
  }
}

// "n" or "n;m" from a sequence's parameter bytes: false for anything else
// (and for numbers no key has, before they could overflow).
bool key_numbers(const char* p, size_t len, int& n, int& mod) {
  int* field = &n;
  n = 0, mod = 1;
  bool digits = false;
  for (size_t i = 0; i < len; ++i) {
    if (p[i] == ';' && field == &n && digits) {
      field = &mod, *field = 0, digits = false;
      continue;
    }
    if (p[i] < '0' || p[i] > '9') return false;
    *field = *field * 10 + (p[i] - '0');
    if (*field > 99) return false;
    digits = true;
  }
  return digits;
}

bool is_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Alt with a digit or punctuation key: the PC gives 0 and these codes.
uint8_t alt_other_scan_code(uint8_t ascii) {
  if (ascii >= '1' && ascii <= '9') return uint8_t(120 + ascii - '1');
  switch (ascii) {
    case '0': return 129;
    case '-': return 130;
    case '=': return 131;
    case ']': return 27;
    case ';': return 39;
    case '\'': return 40;
    case '`': return 41;
    case '\\': return 43;
    case ',': return 51;
    case '.': return 52;
    case '/': return 53;
    default: return 0;
  }
}

}  // namespace

uint8_t letter_scan_code(uint8_t ascii) {
  // Scan codes of the letter keys, A to Z.
  static constexpr uint8_t kScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (ascii >= 'a' && ascii <= 'z') return kScan[ascii - 'a'];
  if (ascii >= 'A' && ascii <= 'Z') return kScan[ascii - 'A'];
  return 0;
}

std::span<const uint8_t> KeyDecoder::feed(uint8_t byte) {
  out_len_ = 0;
  switch (state_) {
    case State::Ground: ground(byte); break;
    case State::Escape: escape(byte); break;
    case State::EscEsc: esc_esc(byte); break;
    case State::Csi: csi(byte); break;
    case State::Ss3: ss3(byte); break;
  }
  return out();
}

std::span<const uint8_t> KeyDecoder::expire() {
  out_len_ = 0;
  switch (state_) {
    case State::Escape: emit(kEsc); break;  // a lone Esc key
    case State::EscEsc: emit_ext(kExt, kAltEsc); break;  // ESC ESC and nothing after: Alt+Esc
    case State::Ss3: emit_ext(kExt, kAltO); break;  // "ESC O" and nothing after: Alt+O
    case State::Csi:
      if (params_len_ == 0 && !intermediates_) emit_ext(kExt, kAltLeftBracket);  // Alt+[
      break;  // a sequence cut short is dropped
    case State::Ground: break;
  }
  reset_sequence();
  utf8_need_ = 0;  // an unfinished character is dropped
  return out();
}

void KeyDecoder::reset_sequence() {
  state_ = State::Ground;
  params_len_ = 0;
  params_overflow_ = false;
  intermediates_ = false;
}

void KeyDecoder::ground(uint8_t byte) {
  if (high_ && byte >= 0x80) {
    if (uint8_t b = high_[byte - 0x80]) emit(b);
    return;
  }
  if (utf8_need_ || byte >= 0x80) return utf8(byte);
  switch (byte) {
    case kEsc: state_ = State::Escape; return;
    case '\r': emit(13); return;                           // Enter
    case '\n': emit(10); return;                           // Control-Enter (Control-J)
    case 0x7F: case 0x08: emit(byte == erase_ ? 8 : 127); return;  // Backspace, Control-Backspace
    case 0x00: emit_ext(kExt, 3); return;     // Ctrl+@, as the PC gives Ctrl+2
    default: emit(byte); return;              // printable, Tab, Ctrl+letter (Ctrl-C is 3)
  }
}

void KeyDecoder::escape(uint8_t byte) {
  if (byte == '[') {
    state_ = State::Csi;
    return;
  }
  if (byte == 'O') {
    state_ = State::Ss3;
    return;
  }
  if (byte == kEsc) {  // Alt+Esc, if nothing follows in time
    state_ = State::EscEsc;
    return;
  }
  state_ = State::Ground;
  if (is_letter(byte)) return emit_ext(kExt, letter_scan_code(byte));  // Alt+letter
  if (uint8_t scan = alt_other_scan_code(byte)) return emit_ext(kExt, scan);
  if (byte == '\t') return emit_ext(kExt, kAltTab);
  if (byte == '\r') return emit_ext(kExt, kAltEnter);
  if (byte == erase_) return emit_ext(kExt, kAltBackspace);
  emit(kEsc);  // Esc, then whatever followed as a key of its own
  ground(byte);
}

// ESC ESC and more: the first Esc stood alone, the second begins anew
// (ESC ESC [ A is Esc, then Up).
void KeyDecoder::esc_esc(uint8_t byte) {
  emit(kEsc);
  state_ = State::Escape;
  escape(byte);
}

void KeyDecoder::csi(uint8_t byte) {
  if (byte >= 0x30 && byte <= 0x3F) {  // parameter bytes
    if (params_len_ < sizeof params_) params_[params_len_++] = char(byte);
    else params_overflow_ = true;
    return;
  }
  if (byte >= 0x20 && byte <= 0x2F) {  // intermediate bytes
    intermediates_ = true;
    return;
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    // The Linux console's F1-F5 are "ESC [ [ A".."ESC [ [ E": the second
    // '[' opens a one-letter tail, marked by a '[' among the parameters.
    if (byte == '[' && params_len_ == 0 && !intermediates_) {
      params_[params_len_++] = '[';
      return;
    }
    finish_csi(byte);
    reset_sequence();
    return;
  }
  // A control byte cuts the sequence short: drop it and take the byte afresh.
  reset_sequence();
  ground(byte);
}

void KeyDecoder::finish_csi(uint8_t final_byte) {
  if (params_overflow_ || intermediates_) return;
  uint8_t scan = 0, prefix = kGrey;
  if (params_len_ == 0) {
    if (cursor_key(final_byte, scan)) return emit_ext(kGrey, scan);
    if (final_byte == 'Z') return emit_ext(kExt, kShiftTab);
    return;
  }
  if (params_len_ == 1 && params_[0] == '[') {
    if (final_byte >= 'A' && final_byte <= 'E') emit_ext(kExt, uint8_t(kF1 + (final_byte - 'A')));
    return;
  }
  int n = 0, mod = 1;
  if (!key_numbers(params_, params_len_, n, mod)) return;
  if (final_byte == '~') {
    if (!tilde_key(n, prefix, scan)) return;
  } else if (n == 1 && cursor_key(final_byte, scan)) {  // "ESC [ 1 ; m A"
  } else if (n == 1 && final_byte >= 'P' && final_byte <= 'S') {  // "ESC [ 1 ; m P": F1-F4
    prefix = kExt, scan = uint8_t(kF1 + (final_byte - 'P'));
  } else {
    return;
  }
  if (mod == 1 || modified_key(mod, prefix, scan)) emit_ext(prefix, scan);
}

void KeyDecoder::ss3(uint8_t byte) {
  if (byte < 0x20 || byte == 0x7F) {
    reset_sequence();
    ground(byte);
    return;
  }
  if (byte >= '0' && byte <= '9' && params_len_ < 2) {  // "ESC O 5 P": a modifier, as older xterms send
    params_[params_len_++] = char(byte);
    return;
  }
  int mod = 1, n = 0;
  bool modified = params_len_ > 0;
  if (modified && !key_numbers(params_, params_len_, mod, n)) mod = 0;
  reset_sequence();
  uint8_t scan = 0, prefix = kGrey;
  if (cursor_key(byte, scan)) {
  } else if (byte >= 'P' && byte <= 'S') {
    prefix = kExt, scan = uint8_t(kF1 + (byte - 'P'));
  } else {
    if (byte == 'M' && !modified) emit(13);  // keypad Enter in application mode
    return;
  }
  if (!modified || modified_key(mod, prefix, scan)) emit_ext(prefix, scan);
}

void KeyDecoder::utf8(uint8_t byte) {
  if (utf8_need_) {
    if ((byte & 0xC0) == 0x80) {
      utf8_cp_ = (utf8_cp_ << 6) | (byte & 0x3F);
      if (--utf8_need_ == 0) {
        uint8_t b;
        if (cp437_from_unicode(utf8_cp_, b)) emit(b);
      }
      return;
    }
    utf8_need_ = 0;  // broken sequence: drop it, take this byte afresh
    if (byte < 0x80) return ground(byte);
  }
  if (byte >= 0xC2 && byte <= 0xDF) utf8_cp_ = byte & 0x1F, utf8_need_ = 1;
  else if (byte >= 0xE0 && byte <= 0xEF) utf8_cp_ = byte & 0x0F, utf8_need_ = 2;
  else if (byte >= 0xF0 && byte <= 0xF4) utf8_cp_ = byte & 0x07, utf8_need_ = 3;
  // anything else is not the start of a character: dropped
}

}  // namespace pc
