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
  std::string_view move(int row, int col) const { return moves_.at(row, col); }
  // Fills the table of cursor moves from one for each position.
  template <class MoveFn>
  void set_moves(MoveFn&& move_fn) {
    moves_.fill(kRows, kCols, move_fn);
  }
  // Rows top to bottom made the scrolling region (the cursor goes home), and
  // a line fed at its bottom row; empty: the terminal cannot scroll a region.
  std::string_view region(int top, int bottom) const { return regions_.at(top, bottom); }
  std::string scroll_up;
  template <class RegionFn>
  void set_regions(RegionFn&& region_fn) {
    regions_.fill(kRows, kRows, [&](int t, int b) { return t < b ? std::string(region_fn(t, b)) : std::string(); });
  }
  // The longest of each kind, for the frame buffer's worst case.
  size_t longest_region() const { return regions_.longest(); }
  size_t longest_move() const { return moves_.longest(); }
  size_t longest_attr() const;

  // What a VT100-compatible terminal (xterm's family) takes: the sequences
  // for a terminal whose entry cannot be found.
  static const TerminalCodes& ansi();

 private:
  // A sequence for each cell of a grid (1-based), packed in one buffer: a
  // lookup is a slice of it, and an empty grid gives empty sequences.
  class Grid {
   public:
    template <class Fn>
    void fill(int rows, int cols, Fn&& fn) {
      text_.clear();
      at_.assign(1, 0);
      cols_ = size_t(cols);
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) {
          text_ += fn(r, c);
          at_.push_back(uint32_t(text_.size()));
        }
    }
    std::string_view at(int row, int col) const {
      if (at_.empty()) return {};
      size_t i = size_t(row - 1) * cols_ + size_t(col - 1);
      return {text_.data() + at_[i], size_t(at_[i + 1] - at_[i])};
    }
    size_t longest() const;

   private:
    std::string text_;
    std::vector<uint32_t> at_;
    size_t cols_ = 0;
  };
  Grid moves_;
  Grid regions_;
};

// The plain character drawn for a VT100 line-drawing letter where the
// terminal has no line-drawing set, or no glyph in it for the letter.
char line_drawing_fallback(char letter);

}  // namespace pc
