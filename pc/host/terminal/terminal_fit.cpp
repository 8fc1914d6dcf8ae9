// SPDX-License-Identifier: MIT
// Checking the user's terminal before the program starts: cursor addressing,
// its size, and the words that say what it lacks.
#include "pc/host/terminal/terminal_fit.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "pc/host/terminal/terminfo.h"
#include "pc/video/wrap.h"

namespace pc {

namespace {

constexpr int kSizeWaitMs = 400;  // a terminal that honours the request has resized by then
constexpr int kSizePollMs = 20;

// Fills cols and rows only on success. A failed ioctl or a zero dimension counts as size unknown
// and leaves both as they were.
bool size_of(int fd, int& cols, int& rows) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  cols = ws.ws_col;
  rows = ws.ws_row;
  return true;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // A short write goes round again with the rest; an error or a zero count gives up silently,
    // since ask_for_size judges the outcome by the size alone.
    ssize_t n = write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

void sleep_ms(int ms) {
  // tv_sec stays 0, so ms must be below 1000: nanosleep refuses a nanosecond field of a full
  // second. 20 ms becomes 20,000,000.
  timespec t{0, long(ms) * 1'000'000L};
  nanosleep(&t, nullptr);
}

}  // namespace

std::string cursor_refusal(const char* term) { return cursor_refusal(term, cursor_addressing(term)); }

std::string cursor_refusal(const char* term, Addressing cursor) {
  // Unknown passes like Yes: only an entry that was read and has no cup refuses the start. With
  // No, term must not be null, because it is joined into the text.
  if (cursor != Addressing::No) return {};
  return std::string("crosstap: the terminal (TERM=") + term +
         ") cannot address its cursor; the monitor needs one that can";
}

std::string screen_refusal(const char* term, const TerminalCapabilities& caps) {
  if (std::string why = cursor_refusal(term, caps.cursor); !why.empty()) return why;
  if (caps.clears) return {};
  return std::string("crosstap: the terminal (TERM=") + term + ") cannot clear its screen; the monitor needs one that can";
}

const GlyphTable& glyphs_for_locale() {
  static GlyphTable table;
  static bool built = false;
  if (built) return table;
  built = true;
  // A locale that is not installed leaves the C library in the C locale,
  // and the picture follows the C locale's rule too (ASCII and the line
  // drawing set), not UTF-8.
  bool taken = setlocale(LC_CTYPE, "") != nullptr;
  table = GlyphTable::for_codeset(nl_langinfo(CODESET), MB_CUR_MAX == 1);
  if (taken) setlocale(LC_CTYPE, "C");
  return table;
}

std::string size_notice(int cols, int rows, int have_cols, int have_rows) {
  char text[200];
  snprintf(text, sizeof text,
           "crosstap: the monitor needs an %dx%d terminal; this one is %dx%d and did not grow when asked. "
           "The picture shows once it is at least %dx%d.",
           cols, rows, have_cols, have_rows, cols, rows);
  std::string out;
  for (std::string_view rest = text; !rest.empty();) {
    size_t n = first_line(rest, have_cols);
    out.append(rest.data(), n).push_back('\n');
    rest = next_line(rest, n);
  }
  return out;
}

bool ask_for_size(int fd, int cols, int rows) {
  int c = 0, r = 0;
  // A size that cannot be read is accepted, as there is nothing to compare.
  if (!size_of(fd, c, r) || (c >= cols && r >= rows)) return true;
  char request[32];
  // The request takes rows before columns: 80x25 goes out as ESC [8;25;80t.
  snprintf(request, sizeof request, "\x1b[8;%d;%dt", rows, cols);
  write_all(fd, request);
  // Up to 20 looks, 20 ms apart, each after its sleep; a terminal that grows early ends the wait
  // early.
  for (int waited = 0; waited < kSizeWaitMs; waited += kSizePollMs) {
    sleep_ms(kSizePollMs);
    if (size_of(fd, c, r) && c >= cols && r >= rows) return true;
  }
  // c and r hold the last size that was read, never zero, because the first size_of succeeded and
  // later failures leave them alone.
  std::string notice = size_notice(cols, rows, c, r);
  fputs(notice.c_str(), stderr);
  fflush(stderr);
  return false;
}

}  // namespace pc
