// SPDX-License-Identifier: MIT
// Console, keyboard and text screen of pc/pc.h on a real PC: standard output
// and input through DOS handles (so both can be redirected), keys from the
// keyboard through the BIOS (never from standard input), and the 80x25 text
// screen in its memory (B000:0000 on a monochrome adapter, B800:0000 on a
// colour one), with the cursor kept by the BIOS.
#include <stdarg.h>

#include "pc/pc.h"
#include "realpc/door.h"
#include "realpc/plain.h"

namespace {

const int kRows = 25;
const int kCols = 80;
const uint16_t kBlank = 0x0720;  // a space, light grey on black

struct Screen {
  int top = 1, left = 1, bottom = kRows, right = kCols;  // screen coordinates
  int row = 1, col = 1;
  bool cleared = false;
  uint16_t segment = 0;  // the text memory, found at the first use
};
Screen screen;

char text[512];

// Standard input, one byte looked at ahead.
int pending = -2;  // -2 nothing looked at, -1 end of input
int consoleInput = -1;  // standard input is the console: -1 not yet asked
// An extended key's second byte (its scan code), -1 when none is owed.
int secondByte = -1;
int enhancedKeyboard = -1;  // -1 not yet asked

uint16_t DOOR_Segment() {
  if (!screen.segment) screen.segment = door::text_segment(door::peek8(0x40, 0x49));
  return screen.segment;
}

uint16_t DOOR_Cell(int row, int col) { return uint16_t(((row - 1) * kCols + (col - 1)) * 2); }

// INT 10h, AH=2: page 0, row and column from 0.
void DOOR_PlaceCursor() {
  door::Regs r;
  r.ax = 0x0200;
  r.dx = uint16_t(((screen.row - 1) << 8) | (screen.col - 1));
  door::bios<0x10>(r);
}

// Only the window's columns move; cells beside and outside it stay.
void DOOR_ScrollWindow() {
  for (int r = screen.top; r < screen.bottom; ++r)
    for (int c = screen.left; c <= screen.right; ++c)
      door::poke16(DOOR_Segment(), DOOR_Cell(r, c), door::peek16(DOOR_Segment(), DOOR_Cell(r + 1, c)));
  for (int c = screen.left; c <= screen.right; ++c)
    door::poke16(DOOR_Segment(), DOOR_Cell(screen.bottom, c), kBlank);
}

void DOOR_NewLine() {
  screen.col = screen.left;
  if (screen.row == screen.bottom)
    DOOR_ScrollWindow();
  else
    ++screen.row;
}

void DOOR_Put(uint8_t byte) {
  if (byte == 13) {
    screen.col = screen.left;
  } else if (byte == 10) {
    DOOR_NewLine();
  } else {
    door::poke16(DOOR_Segment(), DOOR_Cell(screen.row, screen.col), uint16_t(0x0700 | byte));
    if (screen.col == screen.right)
      DOOR_NewLine();  // the position never rests beyond the last column
    else
      ++screen.col;
  }
}

// Before the first clear: LF as CR LF, as a DOS console and file expect.
void DOOR_WriteStandard(const char* data, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != '\n') continue;
    door::write_handle(1, data + start, i - start);
    door::write_handle(1, "\r\n", 2);
    start = i + 1;
  }
  door::write_handle(1, data + start, length - start);
}

// Whether standard input is the console device (IOCTL, AX=4400h: a device,
// and the console's input).
bool DOOR_InputIsConsole() {
  if (consoleInput < 0) {
    door::Regs r;
    r.ax = 0x4400;
    r.bx = 0;
    door::int21(r);
    consoleInput = !r.carry && (r.dx & 0x81) == 0x81 ? 1 : 0;
  }
  return consoleInput == 1;
}

// DOS ends a console read with the break key itself; a DOS that hands the
// Control-C on as a byte gets the same break from here.
int DOOR_ReadByte() {
  for (;;) {
    unsigned char byte;
    door::Regs r;
    r.ax = 0x3F00;
    r.bx = 0;
    r.cx = 1;
    r.dx = uint16_t(reinterpret_cast<uintptr_t>(&byte));
    door::int21(r);
    if (r.carry || r.ax == 0) return -1;
    if (byte != 3 || !DOOR_InputIsConsole()) return byte;
    door::console_break();
  }
}

int DOOR_Peek() {
  if (pending == -2) pending = DOOR_ReadByte();
  return pending;
}

void DOOR_Take() {
  if (pending != -1) pending = -2;
}

bool DOOR_IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool DOOR_IsDigit(int c) { return c >= '0' && c <= '9'; }

// The BIOS keyboard services, the enhanced ones (AH=10h, 11h) where the BIOS
// has a 101-key keyboard (0040:0096 bit 4): they also give the keys that
// keyboard added, grey keys with E0h before their scan code.
uint16_t DOOR_KeyService(uint8_t function) {
  if (enhancedKeyboard < 0) enhancedKeyboard = (door::peek8(0x40, 0x96) & 0x10) ? 1 : 0;
  return uint16_t((enhancedKeyboard ? function | 0x10 : function) << 8);
}

}  // namespace

void con_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = door::format(text, sizeof text, format, args);
  va_end(args);
  if (length >= sizeof text) length = sizeof text - 1;  // the program's texts are single lines
  if (!screen.cleared) {
    DOOR_WriteStandard(text, length);
    return;
  }
  for (size_t i = 0; i < length; ++i) DOOR_Put(uint8_t(text[i]));
  DOOR_PlaceCursor();
}

int con_scan_word(uint16_t* word) {
  int c = DOOR_Peek();
  while (DOOR_IsBlank(c)) {
    DOOR_Take();
    c = DOOR_Peek();
  }
  if (c < 0) return -1;
  bool negative = c == '-';
  if (c == '+' || c == '-') {
    DOOR_Take();
    c = DOOR_Peek();
    if (c < 0) return -1;
  }
  if (!DOOR_IsDigit(c)) return 0;  // the stopping character stays unread
  uint16_t value = 0;
  while (DOOR_IsDigit(c)) {
    value = uint16_t(value * 10u + unsigned(c - '0'));
    DOOR_Take();
    c = DOOR_Peek();
  }
  *word = negative ? uint16_t(-value) : value;
  return 1;
}

// INT 16h, AH=1 (11h): ZF clear when a key is waiting; it stays in the buffer.
int con_key_ready() {
  if (secondByte >= 0) return 1;
  door::Regs r;
  r.ax = DOOR_KeyService(1);
  door::bios<0x16>(r);
  return r.zero ? 0 : 1;
}

// INT 16h, AH=0 (10h) waits for a key: AL its character, AH its scan code.
// An extended key (AL 0 or E0h) gives AL now and the scan code next.
int con_key_read() {
  if (secondByte >= 0) {
    int key = secondByte;
    secondByte = -1;
    return key;
  }
  door::Regs r;
  r.ax = DOOR_KeyService(0);
  door::bios<0x16>(r);
  uint8_t character = uint8_t(r.ax), scan = uint8_t(r.ax >> 8);
  if (character == 0 || character == 0xE0) secondByte = scan;
  return character;
}

void scr_window(int top, int left, int bottom, int right) {
  if (top < 1 || left < 1 || bottom > kRows || right > kCols || top > bottom || left > right) return;
  screen.top = top, screen.left = left, screen.bottom = bottom, screen.right = right;
  screen.row = top, screen.col = left;
}

void scr_set_pos(int row, int col) {
  if (row < 1 || col < 1 || row > screen.bottom - screen.top + 1 || col > screen.right - screen.left + 1)
    return;
  screen.row = screen.top + row - 1;
  screen.col = screen.left + col - 1;
}

int scr_row() { return screen.row - screen.top + 1; }

int scr_col() { return screen.col - screen.left + 1; }

void scr_write(const char* data) {
  for (; *data; ++data) DOOR_Put(uint8_t(*data));
  DOOR_PlaceCursor();
}

void scr_clear() {
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kCols; ++c) door::poke16(DOOR_Segment(), DOOR_Cell(r, c), kBlank);
  screen.row = screen.top, screen.col = screen.left;
  screen.cleared = true;
  DOOR_PlaceCursor();
}
