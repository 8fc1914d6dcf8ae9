// SPDX-License-Identifier: MIT
// Mirrors the text screen to the host terminal with its own sequences.
//
// Principles of operation:
// - Nothing is drawn until the program first clears the screen; until then its
//   console text goes to standard output as plain text. The first frame after
//   that clears the terminal (no alternate screen: what the program leaves
//   stays there after it ends) and draws the cells.
// - Every sequence comes from a TerminalCodes prepared before the first
//   frame (the terminal's own, from its terminfo entry); drawing only copies.
// - A copy of what the terminal shows is kept; a frame sends only the cells
//   that differ from it (after scrolling the terminal's rows as a
//   screen-wide window scrolled, where that leaves fewer to send), as code page 437 glyphs in the terminal's character
//   set (UTF-8 unless set_glyphs says otherwise: pc/video/charset.h), then places the
//   cursor at the text position.
// - While the program is busy a frame goes out at most once per interval
//   (on_sync); flush() draws at once (the machine is about to wait or stop).
//   next_frame_ns() tells a waiting machine when the next frame may go, so a
//   busy line's bytes are drawn at the frame pace, not at every wait.
// - After a wait (woke) on_sync holds back for up to an interval: the
//   program's update of the screen is then sent whole by the flush before
//   its next wait, in one write, not as a cursor move now and the
//   characters a frame later.
// - request_resize() may be called from a signal handler; the next on_sync or
//   flush re-reads the terminal size and redraws everything. A terminal
//   smaller than 80x25 gets a one-line notice instead of the picture.
// - A frame is built in a buffer allocated once and written with one write();
//   a terminal that cannot take it (EAGAIN, EIO) loses that frame quietly and
//   the next one redraws in full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>

#include "pc/board/host_link.h"
#include "pc/video/charset.h"
#include "pc/video/screen.h"
#include "pc/video/terminal_codes.h"

namespace pc {

class ScreenDisplay final : public Display {
 public:
  static constexpr uint64_t kDefaultIntervalNs = 8'000'000;  // 8 ms: ~120 frames a second at most

  // fd: the terminal to draw on (not owned; not closed here); codes: the
  // sequences it takes, prepared before (they must outlive the display).
  ScreenDisplay(int fd, TextScreen& screen, uint64_t interval_ns = kDefaultIntervalNs,
                const TerminalCodes& codes = TerminalCodes::ansi());
  ScreenDisplay(const ScreenDisplay&) = delete;
  ScreenDisplay& operator=(const ScreenDisplay&) = delete;

  void on_sync(uint64_t now_ns) override;
  void flush() override;
  uint64_t next_frame_ns(uint64_t now_ns) const override;
  uint64_t quiet_until_ns() const override;
  void woke(uint64_t now_ns) override { woke_until_ns_ = now_ns + interval_ns_; }

  // The window title (the entry's title or status line), written at once.
  // The first call saves the terminal's own title on its title stack, where
  // it has one; writing title_restore() puts it back (the way out does:
  // pc/host/resources/restore.h). Control characters in text are left out.
  void show_title(std::string_view text);
  const std::string& title_restore() const { return codes_.title_restore; }
  // The glyphs the cells are drawn with (the terminal's character set); the
  // table must outlive the display. UTF-8 until set.
  void set_glyphs(const GlyphTable& glyphs) { glyphs_ = &glyphs; }
  int fd() const { return fd_; }

  // Async-signal-safe (SIGWINCH): only sets a flag.
  void request_resize() { resize_requested_.store(true, std::memory_order_relaxed); }

  // Job control and the ways out by signal; all async-signal-safe.
  // While held no frame is drawn (the terminal belongs to someone else).
  void hold(bool on) { held_.store(on, std::memory_order_relaxed); }
  // Shows the cursor and leaves it on the line below the picture, so what
  // the shell writes next does not land inside it. Nothing before the first
  // frame: then the console text is plain output and the cursor after it.
  void leave();

  // For tests and diagnostics.
  uint64_t frames_written() const { return frames_; }
  bool showing_notice() const { return notice_shown_; }

 private:
  bool frame_due() const;
  void draw();
  void read_size();
  void build_notice();
  void build_cells(uint32_t rows, bool full, const TextScreen::Scroll& scroll);
  void scroll_rows(const TextScreen::Scroll& scroll);
  void put_cell(int row, int col, const TextScreen::Cell& cell);
  void put_attr(uint8_t attr);
  void line_drawing(bool on);
  void move_to(int row, int col);
  void append(const char* text, size_t length);
  void append(std::string_view text);
  bool send();

  int fd_;
  TextScreen& screen_;
  uint64_t interval_ns_;
  const TerminalCodes& codes_;
  size_t frame_bytes_;
  std::string leave_;  // written from a signal handler: prepared here
  bool enabled_line_drawing_ = false;
  std::unique_ptr<char[]> frame_;  // allocated once, uninitialised: only what frames use is touched
  size_t used_ = 0;
  TextScreen::Cell shown_[TextScreen::kRows][TextScreen::kCols];
  std::atomic<bool> resize_requested_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> picture_drawn_{false};  // a frame has reached the terminal
  bool full_redraw_ = true;     // the terminal's content is not known
  bool notice_shown_ = false;
  bool dead_ = false;           // the terminal is gone (EIO): draw nothing more
  bool size_known_ = false;
  int term_cols_ = TextScreen::kCols, term_rows_ = TextScreen::kRows;
  int shown_cursor_row_ = 0, shown_cursor_col_ = 0;
  int term_row_ = 0, term_col_ = 0;  // the terminal's cursor while building; 0: unknown
  int term_attr_ = -1;               // the terminal's current attribute; -1: unknown
  bool term_line_drawing_ = false;   // the line-drawing set is in use (only within a frame)
  const GlyphTable* glyphs_ = &kUtf8Glyphs;
  static const GlyphTable kUtf8Glyphs;
  uint64_t last_frame_ns_ = 0;
  uint64_t last_sync_ns_ = 0;  // the latest on_sync: flush() has no clock of its own
  uint64_t woke_until_ns_ = 0;  // on_sync draws nothing before this (the program just woke)
  bool drawn_once_ = false;
  bool title_saved_ = false;
  uint64_t frames_ = 0;
};

}  // namespace pc
