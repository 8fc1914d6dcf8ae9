// SPDX-License-Identifier: MIT
// The sequences the terminal renderer writes, prepared once before the
// first frame (from the terminal's terminfo entry: pc/host/terminal/terminfo.h)
// so that drawing only copies bytes: a frame may be drawn from a signal
// handler, where nothing may be looked up, formatted by a library or
// allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

struct TerminalCodes {
  static constexpr int kRows = 25, kCols = 80;

  std::string clear;        // default colours, cursor home, screen cleared
  std::string reset;        // all attributes off (sgr0)
  bool reset_ends_line_drawing = false;  // reset also leaves the line-drawing set
  std::string attr[256];    // a PC attribute from reset: reset, then bold, blink, colours
  std::string line_drawing_on, line_drawing_off;
  std::string line_drawing_enable;  // sent once before the first frame (enacs)
  char line_drawing[128] = {};      // the byte drawn in the set for each VT100 line-drawing letter; 0: none
  std::string hide_cursor, show_cursor;
  // The window title: start, the text, end. save before the first title and
  // restore at the end where the terminal keeps a stack of titles.
  std::string title_start, title_end, title_save, title_restore;

  // The cursor moved to row, col (1-based, within 25 x 80).
  std::string_view move(int row, int col) const {
    size_t i = size_t(row - 1) * kCols + size_t(col - 1);
    return {moves_.data() + move_at_[i], size_t(move_at_[i + 1] - move_at_[i])};
  }
  // Fills the table of cursor moves from one for each position.
  template <class MoveFn>
  void set_moves(MoveFn&& move_fn) {
    moves_.clear();
    move_at_.assign(1, 0);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) {
        moves_ += move_fn(r, c);
        move_at_.push_back(uint32_t(moves_.size()));
      }
  }
  // Rows top to bottom made the scrolling region (the cursor goes home), and
  // a line fed at its bottom row; empty: the terminal cannot scroll a region.
  std::string_view region(int top, int bottom) const {
    if (region_at_.empty()) return {};
    size_t i = size_t(top - 1) * kRows + size_t(bottom - 1);
    return {regions_.data() + region_at_[i], size_t(region_at_[i + 1] - region_at_[i])};
  }
  std::string scroll_up;
  template <class RegionFn>
  void set_regions(RegionFn&& region_fn) {
    regions_.clear();
    region_at_.assign(1, 0);
    for (int t = 1; t <= kRows; ++t)
      for (int b = 1; b <= kRows; ++b) {
        if (t < b) regions_ += region_fn(t, b);
        region_at_.push_back(uint32_t(regions_.size()));
      }
  }
  // The longest of each kind, for the frame buffer's worst case.
  size_t longest_region() const;
  size_t longest_move() const;
  size_t longest_attr() const;

  // What a VT100-compatible terminal (xterm's family) takes: the sequences
  // for a terminal whose entry cannot be found.
  static const TerminalCodes& ansi();

 private:
  std::string moves_;
  std::vector<uint32_t> move_at_;
  std::string regions_;
  std::vector<uint32_t> region_at_;
};

// The plain character drawn for a VT100 line-drawing letter where the
// terminal has no line-drawing set, or no glyph in it for the letter.
char line_drawing_fallback(char letter);

}  // namespace pc
