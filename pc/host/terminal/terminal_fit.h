// SPDX-License-Identifier: MIT
// The user's terminal, checked before the program prints anything: it must
// address its cursor, and it should be at least 80x25.
#pragma once

#include <string>

#include "pc/host/terminal/terminfo.h"
#include "pc/video/charset.h"

namespace pc {

// The one line that refuses a terminal type without cursor addressing
// (looked up in terminfo, or as already looked up); empty when it has it or
// cannot be told.
std::string cursor_refusal(const char* term);
std::string cursor_refusal(const char* term, Addressing cursor);
// The same for everything the screen needs of the entry: cursor addressing
// and a clear.
std::string screen_refusal(const char* term, const TerminalCapabilities& caps);

// A terminal smaller than cols x rows is asked to become that size (the
// xterm window-size request, honoured by many terminals) and given a moment.
// If it stays small, says so on standard error, wrapped to its width. False
// when it stays small.
bool ask_for_size(int fd, int cols, int rows);

// The glyph table for the character set of the user's locale (LC_ALL,
// LC_CTYPE, LANG). The locale is taken only while the table is built; the
// program keeps running in the C locale.
const GlyphTable& glyphs_for_locale();

// The notice for a terminal of have_cols x have_rows, wrapped to have_cols.
std::string size_notice(int cols, int rows, int have_cols, int have_rows);

}  // namespace pc
