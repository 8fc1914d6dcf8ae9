// SPDX-License-Identifier: MIT
// Mirroring the text screen to the host terminal in frames, with VT sequences
// for only what changed.
#include "pc/video/terminal_renderer.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pc/video/wrap.h"

namespace pc {

namespace {

// Worst case: per cell a cursor move, a full attribute, a switch of the
// character set and a 3-byte glyph; per frame the clear, the cursor's hiding
// and showing, and a notice of a line a row.
size_t frame_bytes(const TerminalCodes& t) {
  size_t cell = t.longest_move() + t.longest_attr() + std::max(t.line_drawing_on.size(), t.line_drawing_off.size()) + 3;
  size_t frame = t.line_drawing_enable.size() + t.clear.size() + t.reset.size() + t.hide_cursor.size() +
                 t.show_cursor.size() + 2 * t.longest_move() + t.line_drawing_off.size();
  size_t notice = TextScreen::kRows * (t.longest_move() + 96) + 96;
  size_t scroll = 2 * t.longest_region() + t.longest_move() + TextScreen::kRows * t.scroll_up.size() + t.reset.size();
  return TextScreen::kRows * TextScreen::kCols * cell + frame + notice + scroll;
}

}  // namespace

const GlyphTable ScreenDisplay::kUtf8Glyphs;

ScreenDisplay::ScreenDisplay(int fd, TextScreen& screen, uint64_t interval_ns, const TerminalCodes& codes)
    : fd_(fd), screen_(screen), interval_ns_(interval_ns), codes_(codes), frame_bytes_(frame_bytes(codes)),
      frame_(new char[frame_bytes_]) {
  // The last row of the picture, then one line on: below it on a taller
  // terminal, a scroll by one line on one of exactly 25 rows.
  leave_.append(codes.reset).append(codes.move(TextScreen::kRows, 1)).append("\r\n").append(codes.show_cursor);
}

bool ScreenDisplay::frame_due() const {
  if (dead_ || !screen_.cleared_once() || held_.load(std::memory_order_relaxed)) return false;
  return full_redraw_ || resize_requested_.load(std::memory_order_relaxed) || screen_.dirty_rows() != 0 ||
         screen_.cursor_row() != shown_cursor_row_ || screen_.cursor_col() != shown_cursor_col_;
}

void ScreenDisplay::on_sync(uint64_t now_ns) {
  last_sync_ns_ = now_ns;
  if (now_ns < woke_until_ns_ || !frame_due()) return;
  if (drawn_once_ && now_ns - last_frame_ns_ < interval_ns_) return;  // coalesce while busy
  draw();
  last_frame_ns_ = now_ns;
  drawn_once_ = true;
}

uint64_t ScreenDisplay::quiet_until_ns() const {
  uint64_t paced = drawn_once_ ? last_frame_ns_ + interval_ns_ : 0;
  return paced > woke_until_ns_ ? paced : woke_until_ns_;
}

uint64_t ScreenDisplay::next_frame_ns(uint64_t now_ns) const {
  if (!frame_due()) return 0;
  if (drawn_once_ && now_ns - last_frame_ns_ < interval_ns_) return last_frame_ns_ + interval_ns_;
  return now_ns;
}

// The frame counts as drawn at the latest entry's instant, so the next one
// keeps the pace of on_sync's frames.
void ScreenDisplay::flush() {
  if (!frame_due()) return;
  draw();
  last_frame_ns_ = last_sync_ns_;
  drawn_once_ = true;
}

void ScreenDisplay::leave() {
  if (!picture_drawn_.load(std::memory_order_relaxed)) return;
  ssize_t n = write(fd_, leave_.data(), leave_.size());
  (void)n;  // a terminal that is gone takes nothing
}

void ScreenDisplay::read_size() {
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    term_cols_ = ws.ws_col;
    term_rows_ = ws.ws_row;
  } else {
    term_cols_ = TextScreen::kCols;  // not a terminal: draw as if it fits
    term_rows_ = TextScreen::kRows;
  }
  size_known_ = true;
}

void ScreenDisplay::draw() {
  bool resized = resize_requested_.exchange(false, std::memory_order_relaxed) || !size_known_;
  if (resized) {
    read_size();
    full_redraw_ = true;
  }
  used_ = 0;
  if (term_cols_ < TextScreen::kCols || term_rows_ < TextScreen::kRows) {
    screen_.take_dirty();  // the picture is redrawn in full once the terminal fits
    screen_.take_scroll();
    if (resized || !notice_shown_) {
      build_notice();
      notice_shown_ = send();
      picture_drawn_.store(true, std::memory_order_relaxed);
      ++frames_;
    }
    full_redraw_ = true;
    return;
  }
  notice_shown_ = false;
  uint32_t rows = screen_.take_dirty();
  TextScreen::Scroll scroll = screen_.take_scroll();
  bool full = full_redraw_;
  full_redraw_ = false;
  term_row_ = term_col_ = 0;
  term_attr_ = -1;
  if (!enabled_line_drawing_) append(codes_.line_drawing_enable), enabled_line_drawing_ = true;
  append(codes_.hide_cursor);  // no cursor flying over the cells while they change
  build_cells(rows, full, scroll);
  line_drawing(false);  // a frame leaves the terminal in its own character set
  if (term_attr_ != TextScreen::kDefaultAttr) append(codes_.reset);
  move_to(screen_.cursor_row(), screen_.cursor_col());
  append(codes_.show_cursor);
  shown_cursor_row_ = screen_.cursor_row();
  shown_cursor_col_ = screen_.cursor_col();
  send();
  picture_drawn_.store(true, std::memory_order_relaxed);
  ++frames_;
}

// The picture would be broken: say why, wrapped to the terminal's width.
void ScreenDisplay::build_notice() {
  append(codes_.clear);
  term_row_ = term_col_ = 0;
  char text[96];
  int n = snprintf(text, sizeof text, "crosstap needs an %dx%d terminal (now %dx%d)", TextScreen::kCols,
                   TextScreen::kRows, term_cols_, term_rows_);
  std::string_view rest(text, n > 0 ? size_t(n) : 0);
  for (int row = 1; !rest.empty() && row <= term_rows_; ++row) {
    size_t len = first_line(rest, term_cols_);
    move_to(row, 1);
    append(rest.data(), len);
    rest = next_line(rest, len);
  }
  append(codes_.show_cursor);
}

void ScreenDisplay::build_cells(uint32_t rows, bool full, const TextScreen::Scroll& scroll) {
  if (full) {
    // Cleared with the default colours, the terminal holds blank cells; the
    // whole terminal scrolls (a lost frame may have left a region set).
    std::string_view whole = codes_.region(1, TextScreen::kRows);
    if (term_rows_ == TextScreen::kRows && !whole.empty()) append(whole);
    append(codes_.clear);
    if (codes_.reset_ends_line_drawing) term_line_drawing_ = false;
    term_attr_ = TextScreen::kDefaultAttr;
    term_row_ = term_col_ = 1;
    for (auto& row : shown_)
      for (auto& c : row) c = TextScreen::Cell{};
    rows = (1u << TextScreen::kRows) - 1;
  } else if (scroll.lines) {
    scroll_rows(scroll);
  }
  for (int r = 1; r <= TextScreen::kRows; ++r) {
    if (!(rows & (1u << (r - 1)))) continue;
    if (memcmp(&screen_.cell(r, 1), shown_[r - 1], sizeof shown_[0]) == 0) continue;  // as shown (a row scrolled)
    for (int c = 1; c <= TextScreen::kCols; ++c) {
      const TextScreen::Cell& cell = screen_.cell(r, c);
      if (cell == shown_[r - 1][c - 1]) continue;
      put_cell(r, c, cell);
    }
  }
}

// A window as wide as the screen that scrolled is scrolled on the terminal
// too (its scrolling region, a line fed at the bottom per line), when fewer
// of its rows then differ: a line of output costs a line, not the window.
// The copy of the terminal scrolls with it.
void ScreenDisplay::scroll_rows(const TextScreen::Scroll& s) {
  const int k = s.lines;
  // Only on exactly 25 rows is rows 1 to 25 the whole terminal again after.
  if (term_rows_ != TextScreen::kRows || codes_.region(s.top, s.bottom).empty() || k > s.bottom - s.top) return;
  static_assert(sizeof(TextScreen::Cell) == 2, "cells compare as their bytes");
  static const TextScreen::Cell kBlank[TextScreen::kCols] = {};
  auto differs = [&](int row, const TextScreen::Cell* shown) {
    return memcmp(&screen_.cell(row, 1), shown, sizeof kBlank) != 0;
  };
  int as_is = 0, scrolled = 0;
  for (int r = s.top; r <= s.bottom; ++r) {
    as_is += differs(r, shown_[r - 1]);
    scrolled += differs(r, r + k <= s.bottom ? shown_[r + k - 1] : kBlank);
  }
  if (scrolled >= as_is) return;
  put_attr(TextScreen::kDefaultAttr);  // the lines scrolled in take the current colours
  append(codes_.region(s.top, s.bottom));
  append(codes_.move(s.bottom, 1));
  for (int i = 0; i < k; ++i) append(codes_.scroll_up);
  append(codes_.region(1, TextScreen::kRows));
  term_row_ = term_col_ = 0;  // the region's change sent the cursor home: the next cell moves
  std::memmove(&shown_[s.top - 1][0], &shown_[s.top + k - 1][0], size_t(s.bottom - s.top + 1 - k) * sizeof shown_[0]);
  for (int r = s.bottom - k + 1; r <= s.bottom; ++r) std::memcpy(shown_[r - 1], kBlank, sizeof kBlank);
}

void ScreenDisplay::put_cell(int row, int col, const TextScreen::Cell& cell) {
  move_to(row, col);
  put_attr(cell.attr);
  const Glyph& g = (*glyphs_)[cell.ch];
  if (!g.line_drawing) {
    line_drawing(false);
    append(g.bytes, g.length);
  } else if (char drawn = codes_.line_drawing[uint8_t(g.bytes[0]) & 0x7F]) {
    line_drawing(true);
    append(&drawn, 1);
  } else {  // the terminal has no such glyph: the nearest plain character
    char plain = line_drawing_fallback(g.bytes[0]);
    line_drawing(false);
    append(&plain, 1);
  }
  shown_[row - 1][col - 1] = cell;
  ++term_col_;  // past column 80 no later cell matches, so the next one moves explicitly
}

void ScreenDisplay::line_drawing(bool on) {
  if (on == term_line_drawing_) return;
  append(on ? codes_.line_drawing_on : codes_.line_drawing_off);
  term_line_drawing_ = on;
}

void ScreenDisplay::put_attr(uint8_t attr) {
  if (attr == term_attr_) return;
  term_attr_ = attr;
  append(attr == TextScreen::kDefaultAttr ? codes_.reset : codes_.attr[attr]);
  if (codes_.reset_ends_line_drawing) term_line_drawing_ = false;
}

void ScreenDisplay::move_to(int row, int col) {
  if (row == term_row_ && col == term_col_) return;
  if (row < 1 || col < 1 || row > TextScreen::kRows || col > TextScreen::kCols) return;
  append(codes_.move(row, col));
  term_row_ = row;
  term_col_ = col;
}

void ScreenDisplay::append(const char* text, size_t length) {
  if (used_ + length > frame_bytes_) return;  // cannot happen: the buffer holds the worst case
  memcpy(frame_.get() + used_, text, length);
  used_ += length;
}

void ScreenDisplay::append(std::string_view text) { append(text.data(), text.size()); }

void ScreenDisplay::show_title(std::string_view text) {
  if (dead_) return;
  char out[1024];
  size_t n = 0;
  const size_t room = sizeof out - codes_.title_end.size();  // the end always fits
  auto put = [&](char c) {
    if (n < room) out[n++] = c;
  };
  if (!title_saved_)
    for (char c : codes_.title_save) put(c);  // push the terminal's own title
  for (char c : codes_.title_start) put(c);
  for (char c : text)
    if (uint8_t(c) >= 0x20 && c != 0x7F) put(c);
  for (char c : codes_.title_end) out[n++] = c;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd_, out + done, n - done);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return;
  }
  title_saved_ = true;
}

// One write per frame; a partial write goes on where it stopped.
bool ScreenDisplay::send() {
  size_t done = 0;
  while (done < used_) {
    ssize_t n = write(fd_, frame_.get() + done, used_ - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The terminal cannot take it now (EAGAIN) or is gone: this frame is lost.
    if (!(n < 0 && errno == EAGAIN)) dead_ = true;
    full_redraw_ = true;
    return false;
  }
  return true;
}

}  // namespace pc
