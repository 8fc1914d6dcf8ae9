// SPDX-License-Identifier: MIT
// The terminal's entry through the system's terminal library: what it can do,
// and every sequence the renderer writes, expanded once (tparm for the
// parameters, tputs for the padding) into a TerminalCodes.
#include "pc/host/terminal/terminfo.h"

#include <cstring>
#include <string>

// The library's header last: it defines a macro for every capability name.
#include <term.h>

namespace pc {

namespace {

// PC colour order (blue first) to the terminal's (red first).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Longer than any sequence an entry sensibly holds: anything longer is taken
// as absent (the renderer sizes its frame from them).
constexpr size_t kLongest = 128;

bool valid_name(const char* term) {
  if (!term || !*term) return false;
  std::string name(term);
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// The library's output function takes one character and no context.
std::string* g_out = nullptr;
int put_char(int c) {
  g_out->push_back(char(c));
  return c;
}

// A string capability as it is sent (padding expanded), or "" when absent.
std::string sent(const char* value) {
  if (!value || value == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  g_out = &out;
  tputs(value, 1, put_char);
  g_out = nullptr;
  return out.size() <= kLongest ? out : std::string();
}

const char* capability(const char* name) {
  char* v = tigetstr(name);
  return v == reinterpret_cast<char*>(-1) ? nullptr : v;
}

std::string string_of(const char* name) { return sent(capability(name)); }

std::string with_param(const char* name, int p) {
  const char* v = capability(name);
  return v ? sent(tiparm(v, p)) : std::string();
}

bool flag(const char* name) { return tigetflag(name) > 0; }

// The PC attribute's look, from all attributes off: bright as bold, blink,
// the colours where the terminal has eight or more; without colours, a light
// background as reverse video.
std::string attribute(const TerminalCodes& t, int a, bool colours) {
  std::string s = t.reset;
  if (a & 0x08) s += string_of("bold");
  if (a & 0x80) s += string_of("blink");
  if (colours) {
    s += with_param("setaf", kAnsiColour[a & 7]);
    s += with_param("setab", kAnsiColour[(a >> 4) & 7]);
  } else if ((a & 0x70) != 0 && (a & 0x07) == 0) {
    s += string_of("rev");
  }
  return s.size() <= kLongest ? s : t.reset;
}

// The entry's line-drawing set: acsc pairs a VT100 letter with the byte
// the terminal draws it with.
void line_drawing_of(TerminalCodes& t) {
  t.line_drawing_on = string_of("smacs");
  t.line_drawing_off = string_of("rmacs");
  t.line_drawing_enable = string_of("enacs");
  const char* pairs = capability("acsc");
  if (t.line_drawing_on.empty() || t.line_drawing_off.empty() || !pairs) return;
  for (size_t i = 0; pairs[i] && pairs[i + 1]; i += 2)
    if (uint8_t(pairs[i]) < 0x80 && uint8_t(pairs[i + 1]) >= 0x20 && uint8_t(pairs[i + 1]) < 0x7F)
      t.line_drawing[int(pairs[i])] = pairs[i + 1];
}

// The xterm title where the entry says so (its title stack too), else the
// status line.
bool title_of(const char* term, TerminalCodes& t) {
  bool xterm_form = std::strncmp(term, "screen", 6) == 0 || flag("XT") || capability("TS");
  if (xterm_form) {
    t.title_start = "\x1b]2;", t.title_end = "\a";
    t.title_save = "\x1b[22;2t", t.title_restore = "\x1b[23;2t";
    return true;
  }
  t.title_start = string_of("tsl"), t.title_end = string_of("fsl");
  if (!flag("hs") || t.title_start.empty() || t.title_end.empty()) return false;
  t.title_restore = string_of("dsl");
  return true;
}

// Everything from the entry setupterm made current; false when it lacks
// cursor addressing or a clear.
void codes_of(const char* term, TerminalCapabilities& caps) {
  auto t = std::make_shared<TerminalCodes>();
  const char* cup = capability("cup");
  std::string clear = string_of("clear");
  caps.cursor = cup ? Addressing::Yes : Addressing::No;
  caps.clears = !clear.empty();
  t->reset = string_of("sgr0");
  t->clear = t->reset + clear;
  t->reset_ends_line_drawing = false;
  line_drawing_of(*t);
  if (!t->line_drawing_off.empty() && t->reset.find(t->line_drawing_off) != std::string::npos)
    t->reset_ends_line_drawing = true;
  bool colours = tigetnum("colors") >= 8 && capability("setaf") && capability("setab");
  for (int a = 0; a < 256; ++a) t->attr[a] = attribute(*t, a, colours);
  t->hide_cursor = string_of("civis");
  t->show_cursor = string_of("cnorm");
  caps.title = title_of(term, *t);
  if (cup) t->set_moves([cup](int r, int c) { return sent(tiparm(cup, r - 1, c - 1)); });
  const char* csr = capability("csr");
  std::string ind = string_of("ind");
  if (cup && csr && !ind.empty()) {
    t->set_regions([csr](int top, int bottom) { return sent(tiparm(csr, top - 1, bottom - 1)); });
    t->scroll_up = ind;
  }
  caps.codes = std::move(t);
}

}  // namespace

TerminalCapabilities terminal_capabilities(const char* term) {
  TerminalCapabilities caps;
  int status = 0;
  if (valid_name(term) && setupterm(term, -1, &status) == 0) {
    TERMINAL* entry = cur_term;
    codes_of(term, caps);
    del_curterm(entry);
  }
  if (!caps.codes) caps.codes = std::shared_ptr<const TerminalCodes>(&TerminalCodes::ansi(), [](const TerminalCodes*) {});
  return caps;
}

Addressing cursor_addressing(const char* term) { return terminal_capabilities(term).cursor; }

bool takes_window_title(const char* term) { return terminal_capabilities(term).title; }

}  // namespace pc
